/*
 * Adds a persistent route from three fields. The OK handler first makes sure address, mask and
 * gateway are filled. It then runs the route command with them and accepts the dialog only when
 * that succeeds; otherwise it warns with the reason.
 */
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
    // Closing a dialog rejects it, so Cancel never adds a route.
    connect(ui->pbnCancel, &QPushButton::clicked, this, &QDialog::close);
    CHelp::bindHelpKey(this, routesHelpPage());
}

CRouteDialog::~CRouteDialog()
{
    delete ui;
}

void CRouteDialog::on_pbnOk_clicked()
{
    // With a field empty, the user is warned with that field's caption and no command runs.
    const QString empty = emptyField();
    if (!empty.isEmpty()) {
        QApplication::beep();
        showWarning(this, QStringLiteral("Ошибка"), tr("Заполните поле \"%1\": без него маршрут не добавить.").arg(empty),
                    QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }
    // The arguments form "-p ADD address MASK mask gateway".
    const RouteCommandResult result = runRouteCommand(
        { QStringLiteral("-p"), QStringLiteral("ADD"), ui->leIp->text(), QStringLiteral("MASK"), ui->leMask->text(),
          ui->leGateway->text() },
        routeChangeTimeout);
    if (result.succeeded()) {
        accept();
        return;
    }
    // A command that ran to the end but failed is blamed on the input, with its own reason
    // appended; one that could not run reports the run error instead.
    const QString reason = result.finished ? QStringLiteral("Проверьте правильность вводимых данных.%1")
                                                 .arg(commandReason(result))
                                           : QStringLiteral("Команда 'route': %1.").arg(result.error);
    showWarning(this, QStringLiteral("Ошибка"), QStringLiteral("Ошибка добавления маршрута. %1").arg(reason),
                QMessageBox::Ok, QMessageBox::NoButton);
}

// The caption of the first empty field, or empty when every field is filled.
QString CRouteDialog::emptyField() const
{
    // The list order is the check order: with mask and gateway both empty, the mask's caption is
    // returned.
    const QList<QPair<QLineEdit*, QLabel*>> fields { { ui->leIp, ui->lIp },
                                                     { ui->leMask, ui->lMask },
                                                     { ui->leGateway, ui->lGateway } };
    for (const auto& field : fields) {
        if (field.first->text().isEmpty())
            return field.second->text();
    }
    return QString();
}
