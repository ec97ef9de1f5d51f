#include "croutedialog.h"
#include "ui_croutedialog.h"

#include "chelp.h"
#include "messageboxes.h"
#include "routecommand.h"
#include "routepages.h"

#include <QApplication>

CRouteDialog::CRouteDialog(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::CRouteDialog)
{
    ui->setupUi(this);
    // Without CustomizeWindowHint X11 window managers keep their own buttons.
    setWindowFlags((windowFlags() | Qt::CustomizeWindowHint)
                   & ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowContextHelpButtonHint));
    connect(ui->pbnCancel, &QPushButton::clicked, this, &QDialog::close);
    CHelp::bindHelpKey(this, routesHelpPage());
}

CRouteDialog::~CRouteDialog()
{
    delete ui;
}

void CRouteDialog::on_pbnOk_clicked()
{
    if (ui->leIp->text().isEmpty() || ui->leGateway->text().isEmpty() || ui->leMask->text().isEmpty()) {
        QApplication::beep();
        return;
    }
    const RouteCommandResult result = runRouteCommand(
        { QStringLiteral("-p"), QStringLiteral("ADD"), ui->leIp->text(), QStringLiteral("MASK"), ui->leMask->text(),
          ui->leGateway->text() },
        routeChangeTimeout);
    if (result.succeeded()) {
        accept();
        return;
    }
    const QString reason = result.finished ? QStringLiteral("Проверьте правильность вводимых данных.%1")
                                                 .arg(commandReason(result))
                                           : QStringLiteral("Команда 'route': %1.").arg(result.error);
    showWarning(this, QStringLiteral("Ошибка"), QStringLiteral("Ошибка добавления маршрута. %1").arg(reason),
                QMessageBox::Ok, QMessageBox::NoButton);
}
