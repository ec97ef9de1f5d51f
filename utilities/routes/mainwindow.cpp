/*
 * Drives the route editor's window. The constructor binds the table view to the route model, shows
 * the editing buttons or the restart explanation according to Platform::isElevated, and loads the
 * routes. Add and Delete change routes through the route command (the dialog for Add, deleteRoute
 * for Delete) and then call update, which reloads the model and shows any load error as a warning.
 * A restart creates an ElevatedRun and hides the window while it runs, answers its password
 * requests in askPassword, and ends in restartEnded, which closes the window when elevated and
 * otherwise shows it again with the reason.
 */
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "chelp.h"
#include "croutedialog.h"
#include "elevation.h"
#include "globaladdress.h"
#include "globaldebug.h"
#include "messageboxes.h"
#include "routecommand.h"
#include "routepages.h"

#include <QApplication>
#include <QHostAddress>
#include <QInputDialog>
#include <QLineEdit>

namespace {

// Runs "route DELETE". The address comes from the command's output: only a plain IPv4
// address goes back to it. On failure, detail says what the command answered, or why it
// did not run.
bool deleteRoute(const QString& address, QString* detail)
{
    QHostAddress parsed;
    // Text that does not parse as IPv4 never reaches the command; detail then quotes the rejected
    // text.
    if (!Global::parseIp4Address(address, &parsed)) {
        *detail = QStringLiteral(" Неверный адрес маршрута '%1'.").arg(address);
        return false;
    }
    // The parsed address is sent in its normalized form as a single list argument, not the raw
    // text taken from the table.
    const RouteCommandResult result = runRouteCommand({ QStringLiteral("DELETE"), parsed.toString() },
                                                      routeChangeTimeout);
    *detail = result.finished ? commandReason(result) : QStringLiteral(" Команда 'route': %1.").arg(result.error);
    // detail is set on success too; commandReason makes it empty when the command wrote nothing to
    // stderr, otherwise a newline followed by that text.
    return result.succeeded();
}

} // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    // The view keeps a pointer to m_model, a member, so the model lives exactly as long as the
    // window.
    ui->tvRouts->setModel(&m_model);
    CHelp::instance()->messageParent = this;
    CHelp::bindHelpKey(this, routesHelpPage());
    ui->tvRouts->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Read once: Add and Delete appear only with rights, Reset and the explanation only without
    // them, and the layout is not revisited.
    const bool elevated = Platform::isElevated();
    ui->pbnAdd->setVisible(elevated);
    ui->pbnDelete->setVisible(elevated);
    ui->pbnReset->setVisible(!elevated);
    ui->lText->setVisible(!elevated);
    ui->lText->setText(QStringLiteral("Недостаточно прав для редактирования. Для перезапуска в режиме "
                                      "суперпользователя нажмите 'Перезапуск'"));
    // The first load; a failure is reported through the same warning as every later reload.
    update();
}

MainWindow::~MainWindow()
{
    // Clears the shared help parent only if it still points here, so another window that took it
    // over keeps it.
    if (CHelp::instance()->messageParent == this)
        CHelp::instance()->messageParent = nullptr;
    delete ui;
}

void MainWindow::update()
{
    const QString error = m_model.update();
    if (!error.isEmpty())
        showWarning(this, QStringLiteral("Ошибка"), error, QMessageBox::Ok, QMessageBox::NoButton);
}

void MainWindow::on_pbnAdd_clicked()
{
    CRouteDialog dialog(this);
    // The table is reloaded only after an accepted dialog; a cancelled one leaves the model as it
    // was.
    if (dialog.exec() == QDialog::Accepted)
        update();
}

void MainWindow::on_pbnDelete_clicked()
{
    const QModelIndex current = ui->tvRouts->currentIndex();
    if (!current.isValid()) {
        QApplication::beep();
        return;
    }
    if (showQuestion(this, QStringLiteral("Удаление"), QStringLiteral("Вы действительно хотите удалить маршрут?"),
                     QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton)
        != QMessageBox::Yes)
        return;
    QString detail;
    // Reads column 0 of the current row, so a selected cell in any column deletes the route by its
    // address.
    if (!deleteRoute(m_model.index(current.row(), 0).data().toString(), &detail)) {
        showWarning(this, QStringLiteral("Ошибка"), QStringLiteral("Ошибка удаления маршрута.%1").arg(detail),
                    QMessageBox::Ok, QMessageBox::NoButton);
    }
    // Reloads even after a failure, because the command may have removed some kernel routes before
    // stopping; the table then shows what is left.
    update();
}

void MainWindow::on_pbnReset_clicked()
{
    // Replaces any previous runner; destroying the old object also drops its connections.
    m_restart = std::make_unique<Platform::ElevatedRun>();
    connect(m_restart.get(), &Platform::ElevatedRun::passwordRequested, this, &MainWindow::askPassword);
    connect(m_restart.get(), &Platform::ElevatedRun::finished, this, &MainWindow::restartEnded);
    QString error;
    // Restarts this same executable; if it cannot even start, the failure path runs at once with
    // an empty 'said', so nothing is logged.
    if (!m_restart->start(QCoreApplication::applicationFilePath(), &error)) {
        restartEnded(false, error, QString());
        return;
    }
    // Hidden only after a successful start; restartEnded shows it again on refusal.
    hide();
}

// The only window shown: closing it must not end the program, as the last window
// closed would.
void MainWindow::askPassword()
{
    QInputDialog dialog(this);
    dialog.setAttribute(Qt::WA_QuitOnClose, false);
    dialog.setWindowTitle(windowTitle());
    dialog.setLabelText(QStringLiteral("Пароль администратора для перезапуска программы:"));
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setOkButtonText(QStringLiteral("Ок"));
    dialog.setCancelButtonText(QStringLiteral("Отмена"));
    // A cancelled dialog still answers, with an empty string, so the runner is never left waiting.
    m_restart->answer(dialog.exec() == QDialog::Accepted ? dialog.textValue() : QString());
}

void MainWindow::restartEnded(bool elevated, const QString& reason, const QString& said)
{
    if (elevated) {
        close();
        return;
    }
    // What pkexec printed goes only to the debug log, never into the label.
    if (!said.isEmpty())
        Global::debug(QStringLiteral("MainWindow"), QStringLiteral("pkexec: %1").arg(said));
    ui->lText->setText(QStringLiteral("Не удалось перезапустить программу в режиме суперпользователя: %1").arg(reason));
    show();
}
