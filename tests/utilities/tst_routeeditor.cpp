// Guards the route editor's windows: the elevation gate, the exact argument lists of
// ADD and DELETE, confirmations, failures reported as failures, and the elevated
// restart through pkexec.
#include "cfakeroute.h"
#include "cmodalanswerer.h"
#include "croutedialog.h"
#include "ctestinstallation.h"
#include "elevation.h"
#include "mainwindow.h"
#include "routeprintfixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

// Drives MainWindow and CRouteDialog from outside and checks which runs reach the fake route
// command and which boxes the user sees. init gives each test a fresh installation, a CFakeRoute
// in its bin directory that prints two persistent routes, and a forced elevated state; cleanup
// ends the override and restores PATH. A CModalAnswerer made before the click that opens a modal
// box records each box's title, text and parent, answers queued buttons in the order they were
// queued, and hands dialogs to onDialog. Restart tests put a shell-script pkexec first on PATH and
// read back the files it writes to see its arguments and environment.
class tst_RouteEditor : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void elevationGate_data();
    void elevationGate();
    void deleteAsksAndUsesTheAddress_data();
    void deleteAsksAndUsesTheAddress();
    void failedDeleteIsReported_data();
    void failedDeleteIsReported();
    void addRunsTheCommandAndReloads();
    void rejectedAddKeepsTheDialogOpen_data();
    void rejectedAddKeepsTheDialogOpen();
    void dialogHasNoMinimiseOrMaximiseButton();
    void addWithAnEmptyFieldSaysWhichAndRunsNothing_data();
    void addWithAnEmptyFieldSaysWhichAndRunsNothing();
    void escapeClosesTheDialogWithoutCommand();
    void restartGoesThroughPkexec_data();
    void restartGoesThroughPkexec();
    void restartWithoutPkexecSaysWhy();
    void restartWithoutPolkitSaysWhatIsMissing_data();
    void restartWithoutPolkitSaysWhatIsMissing();

private:
    std::unique_ptr<CTestInstallation> m_install;
    std::unique_ptr<CFakeRoute> m_route;
    // PATH as init found it; cleanup restores it, and placePkexec appends it so env and the other
    // tools the script calls are still found.
    QByteArray m_path;
};

namespace {

template<class T>
T* child(QWidget* parent, const char* name)
{
    // Looks the widget up by object name, so a renamed widget in the form ends the run at once
    // with its name instead of a null dereference later.
    T* widget = parent->findChild<T*>(name);
    if (!widget)
        qFatal("no child %s", name);
    return widget;
}

void fill(QDialog* dialog, const QString& ip, const QString& mask, const QString& gateway)
{
    // Fields go in address, mask, gateway order, the order of the ADD arguments checked in
    // addRunsTheCommandAndReloads.
    child<QLineEdit>(dialog, "leIp")->setText(ip);
    child<QLineEdit>(dialog, "leMask")->setText(mask);
    child<QLineEdit>(dialog, "leGateway")->setText(gateway);
}

// A stand-in pkexec in dir that runs the shell script body, found first on the path.
bool placePkexec(const QString& dir, const QByteArray& path, const QByteArray& body)
{
    const QString pkexec = dir + "/pkexec";
    QFile script(pkexec);
    // WriteOnly truncates, so a script placed earlier in the same test is replaced whole; a failed
    // open or write returns false for the caller's QVERIFY.
    if (!script.open(QIODevice::WriteOnly) || script.write("#!/bin/sh\n" + body) < 0)
        return false;
    script.close();
    // The script's directory comes before the saved PATH, so it shadows any real pkexec until
    // cleanup restores PATH.
    qputenv("PATH", dir.toUtf8() + ':' + path);
    // The owner execute bit is set last, after the file is closed; the result is what the caller
    // verifies.
    return QFile::setPermissions(pkexec, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

void tst_RouteEditor::init()
{
    m_install.reset(new CTestInstallation);
    m_route.reset(new CFakeRoute(m_install->binDir()));
    m_route->setOutput(routePrintText(twoPersistentRoutes()));
    // 1 forces the elevated state and 0 the unelevated one, as elevationGate uses them; cleanup
    // passes -1 after each test.
    Platform::setElevatedOverride(1);
    // Saved after the fake route is placed, because restart tests overwrite PATH and cleanup must
    // put back exactly this value.
    m_path = qgetenv("PATH");
}

void tst_RouteEditor::cleanup()
{
    Platform::setElevatedOverride(-1);
    qputenv("PATH", m_path);
}

void tst_RouteEditor::elevationGate_data()
{
    QTest::addColumn<bool>("elevated");
    QTest::newRow("elevated") << true;
    QTest::newRow("not elevated") << false;
}

// Add and Delete show only when elevated, Reset and the label only when not. The label's text is
// checked in both rows, and the table holds the two fixture routes either way, so print runs
// whether or not editing is allowed.
void tst_RouteEditor::elevationGate()
{
    QFETCH(bool, elevated);
    Platform::setElevatedOverride(elevated ? 1 : 0);
    MainWindow window;
    window.show();
    QCOMPARE(window.windowTitle(), QString("Редактор сетевых маршрутов"));
    QCOMPARE(child<QPushButton>(&window, "pbnAdd")->isVisible(), elevated);
    QCOMPARE(child<QPushButton>(&window, "pbnDelete")->isVisible(), elevated);
    QCOMPARE(child<QPushButton>(&window, "pbnReset")->isVisible(), !elevated);
    QCOMPARE(child<QLabel>(&window, "lText")->isVisible(), !elevated);
    QVERIFY(child<QLabel>(&window, "lText")->text().startsWith("Недостаточно прав для редактирования."));
    QCOMPARE(child<QTableView>(&window, "tvRouts")->model()->rowCount(), 2);
}

void tst_RouteEditor::deleteAsksAndUsesTheAddress_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("calls");
    // On Yes: the print made when the window is built, a DELETE carrying row 1's address, then a
    // print to reload; on No, only the first print.
    QTest::newRow("yes") << int(QMessageBox::Yes) << QStringList { "print", "DELETE|172.16.0.0", "print" };
    QTest::newRow("no") << int(QMessageBox::No) << QStringList { "print" };
}

void tst_RouteEditor::deleteAsksAndUsesTheAddress()
{
    QFETCH(int, answer);
    QFETCH(QStringList, calls);
    MainWindow window;
    auto* view = child<QTableView>(&window, "tvRouts");
    // The mask column is current: the address is still what goes to the command.
    view->setCurrentIndex(view->model()->index(1, 1));
    // Made before the click so the modal confirmation is caught and answered instead of blocking
    // the test.
    CModalAnswerer answerer;
    answerer.answer(QMessageBox::StandardButton(answer));
    child<QPushButton>(&window, "pbnDelete")->click();
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes[0].title, QString("Удаление"));
    QCOMPARE(answerer.boxes[0].text, QString("Вы действительно хотите удалить маршрут?"));
    QCOMPARE(m_route->calls(), calls);
}

void tst_RouteEditor::failedDeleteIsReported_data()
{
    QTest::addColumn<QByteArray>("persistent");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("text");
    const QByteArray good = twoPersistentRoutes().toUtf8();
    QTest::newRow("command refuses") << good << 1 << QStringList { "print", "DELETE|10.0.0.0", "print" }
                                     << "Ошибка удаления маршрута.";
    QTest::newRow("address that is no address")
        << QByteArray("Persistent Routes:\n  10.0.0.999  255.0.0.0  192.168.1.1  1\n") << 0
        << QStringList { "print", "print" } << "Ошибка удаления маршрута. Неверный адрес маршрута '10.0.0.999'.";
}

void tst_RouteEditor::failedDeleteIsReported()
{
    QFETCH(QByteArray, persistent);
    QFETCH(int, exitCode);
    QFETCH(QStringList, calls);
    QFETCH(QString, text);
    // Wrapped by routePrintText, the row's text becomes the persistent section of a full print
    // output.
    m_route->setOutput(routePrintText(QString::fromUtf8(persistent)));
    // Exit codes are keyed by the first argument, so only DELETE fails and both prints succeed.
    m_route->setExitCode("DELETE", exitCode);
    MainWindow window;
    auto* view = child<QTableView>(&window, "tvRouts");
    view->setCurrentIndex(view->model()->index(0, 0));
    CModalAnswerer answerer;
    answerer.answer(QMessageBox::Yes);
    // Two answers queued in order: Yes for the confirmation at boxes[0], Ok for the error box at
    // boxes[1].
    answerer.answer(QMessageBox::Ok);
    child<QPushButton>(&window, "pbnDelete")->click();
    QCOMPARE(answerer.boxes.size(), 2);
    QCOMPARE(answerer.boxes[1].title, QString("Ошибка"));
    QCOMPARE(answerer.boxes[1].text, text);
    QCOMPARE(m_route->calls(), calls);
}

void tst_RouteEditor::addRunsTheCommandAndReloads()
{
    MainWindow window;
    CModalAnswerer answerer;
    // Return presses the dialog's default button; the lambda runs while the dialog is modal inside
    // the click.
    answerer.onDialog = [](QDialog* dialog) {
        QCOMPARE(dialog->windowTitle(), QString("Добавление маршрута"));
        fill(dialog, "10.1.0.0", "255.255.0.0", "192.168.1.1");
        QTest::keyClick(dialog, Qt::Key_Return);
    };
    child<QPushButton>(&window, "pbnAdd")->click();
    // Initial print, one ADD with the fields in order after its leading arguments, then a reload;
    // no boxes means no error was reported.
    QCOMPARE(m_route->calls(), QStringList({ "print", "-p|ADD|10.1.0.0|MASK|255.255.0.0|192.168.1.1", "print" }));
    QVERIFY(answerer.boxes.isEmpty());
}

void tst_RouteEditor::rejectedAddKeepsTheDialogOpen_data()
{
    QTest::addColumn<bool>("programThere");
    QTest::addColumn<QByteArray>("errors");
    QTest::addColumn<QString>("text");
    // Rows: exit 1 with no error text gives only the fixed text; error text is added on a new
    // line, its trailing newline dropped; a removed program gives a prefix whose rest is the
    // process error, so only the start is compared.
    const QString fixed = "Ошибка добавления маршрута. Проверьте правильность вводимых данных.";
    QTest::newRow("command refuses") << true << QByteArray() << fixed;
    QTest::newRow("command gives its reason")
        << true << QString("Адрес сети 10.1.0.0 не соответствует маске 255.255.0.0\n").toUtf8()
        << fixed + "\nАдрес сети 10.1.0.0 не соответствует маске 255.255.0.0";
    QTest::newRow("command cannot start") << false << QByteArray()
                                          << "Ошибка добавления маршрута. Команда 'route': не удалось";
}

void tst_RouteEditor::rejectedAddKeepsTheDialogOpen()
{
    QFETCH(bool, programThere);
    QFETCH(QByteArray, errors);
    QFETCH(QString, text);
    // The add call's first argument is "-p", so this makes every add attempt exit with 1.
    m_route->setExitCode("-p", 1);
    m_route->setErrors(errors);
    if (!programThere)
        m_route->removeProgram();
    CRouteDialog dialog;
    dialog.show();
    fill(&dialog, "10.1.0.0", "255.255.0.0", "192.168.1.1");
    CModalAnswerer answerer;
    answerer.answer(QMessageBox::Ok);
    child<QPushButton>(&dialog, "pbnOk")->click();
    QCOMPARE(answerer.boxes.size(), 1);
    // With the program missing the text ends with the process error, so only its prefix is
    // compared.
    QVERIFY2(programThere ? answerer.boxes[0].text == text : answerer.boxes[0].text.startsWith(text),
             qPrintable(answerer.boxes[0].text));
    QVERIFY(dialog.isVisible());
    // Result 0 is QDialog::Rejected: the failed add neither accepted nor closed the dialog.
    QCOMPARE(dialog.result(), 0);
    // The user's input survives the error so it can be corrected and sent again.
    QCOMPARE(child<QLineEdit>(&dialog, "leIp")->text(), QString("10.1.0.0"));
}

// On X11 the window manager drops its own buttons only with CustomizeWindowHint.
void tst_RouteEditor::dialogHasNoMinimiseOrMaximiseButton()
{
    CRouteDialog dialog;
    const Qt::WindowFlags flags = dialog.windowFlags();
    QVERIFY(flags & Qt::CustomizeWindowHint);
    // None of the minimise, maximise or context-help hints may remain beside CustomizeWindowHint.
    QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowContextHelpButtonHint)));
}

// Ok with a field left empty must not look like a button that does nothing.
void tst_RouteEditor::addWithAnEmptyFieldSaysWhichAndRunsNothing_data()
{
    QTest::addColumn<QStringList>("fields"); // address, mask, gateway
    QTest::addColumn<QString>("named");
    QTest::newRow("no address") << QStringList { "", "255.255.0.0", "192.168.1.1" } << "\"IP адрес\"";
    QTest::newRow("no mask") << QStringList { "10.1.0.0", "", "192.168.1.1" } << "\"Маска\"";
    QTest::newRow("no gateway") << QStringList { "10.1.0.0", "255.255.0.0", "" } << "\"Шлюз\"";
}

// Runs for each empty field in turn: the dialog stays open, no route call is made at all (not even
// print, as only the dialog is built), and the single box names the empty field and is parented to
// the dialog.
void tst_RouteEditor::addWithAnEmptyFieldSaysWhichAndRunsNothing()
{
    QFETCH(QStringList, fields);
    QFETCH(QString, named);
    CRouteDialog dialog;
    dialog.show();
    fill(&dialog, fields.at(0), fields.at(1), fields.at(2));
    CModalAnswerer answerer;
    child<QPushButton>(&dialog, "pbnOk")->click();
    QVERIFY(dialog.isVisible());
    QVERIFY(m_route->calls().isEmpty());
    QCOMPARE(answerer.boxes.size(), 1);
    QVERIFY2(answerer.boxes.first().text.contains(named), qPrintable(answerer.boxes.first().text));
    QCOMPARE(answerer.boxes.first().parent, &dialog);
}

void tst_RouteEditor::escapeClosesTheDialogWithoutCommand()
{
    MainWindow window;
    CModalAnswerer answerer;
    // Escape rejects the dialog even with every field filled, so only the initial print is
    // recorded.
    answerer.onDialog = [](QDialog* dialog) {
        fill(dialog, "10.1.0.0", "255.255.0.0", "192.168.1.1");
        QTest::keyClick(dialog, Qt::Key_Escape);
    };
    child<QPushButton>(&window, "pbnAdd")->click();
    QCOMPARE(m_route->calls(), QStringList { "print" });
}

namespace {

// Sees a widget closed, hidden as it was before.
class CloseWatch : public QObject
{
public:
    // Stays true once any Close event has been seen, even if the window is later hidden or shown.
    bool closed = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        closed = closed || event->type() == QEvent::Close;
        // Returning false lets the event through, so watching never changes how the window closes.
        return false;
    }
};

} // namespace

void tst_RouteEditor::restartGoesThroughPkexec_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("agent"); // what the stand-in does to its terminal first
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<bool>("restarted");
    const QString notAuthorized = "Error executing command as another user: Not authorized";
    QTest::newRow("the password pkexec takes") << "secret" << QString() << notAuthorized << true;
    QTest::newRow("a wrong password") << "wr0ng-пароль" << QString() << notAuthorized << false;
    QTest::newRow("the dialog cancelled") << QString() << QString() << notAuthorized << false;
    QTest::newRow("an agent that echoes and ends without a word")
        << "wr0ng-пароль" << "stty echo" << QString() << false;
}

// Without a polkit agent pkexec asks on its terminal: a stand-in asks as its textual
// agent does, takes "secret", and ends as pkexec ends when it refuses. The password
// goes only to that terminal: never into pkexec's arguments or environment, the text
// shown or the program's log, even where the agent turns the terminal's echo on.
void tst_RouteEditor::restartGoesThroughPkexec()
{
    QFETCH(QString, password);
    QFETCH(QString, agent);
    QFETCH(QString, refusal);
    QFETCH(bool, restarted);
    Platform::setElevatedOverride(0);
    const QString pkexec = m_install->binDir() + "/pkexec";
    // The script writes its arguments one per line to pkexec.args and its environment to
    // pkexec.env, runs the agent line, prompts, reads one line from standard input and exits 0 on
    // "secret", otherwise prints the refusal if any and exits 127.
    QVERIFY(placePkexec(m_install->binDir(), m_path,
                        "printf '%s\\n' \"$@\" > \"$0.args\"\nenv > \"$0.env\"\n" + agent.toUtf8()
                            + "\nprintf 'Authenticating as: operator\\nPassword: '\nread typed\n[ \"$typed\" = secret ] && exit 0\n"
                              "refusal='" + refusal.toUtf8() + "'\n"
                              "[ -n \"$refusal\" ] && printf '%s\\n\\nThis incident has been reported.\\n' \"$refusal\"\n"
                              "exit 127\n"));
    // A known DISPLAY value that must reach the restarted program through pkexec's arguments.
    qputenv("DISPLAY", ":42");
    MainWindow window;
    window.show();
    CloseWatch watch;
    window.installEventFilter(&watch);
    CModalAnswerer answerer;
    int asked = 0;
    // Stands in for the user at the program's password dialog: an empty password cancels, any
    // other goes into its line edit and is accepted.
    answerer.onDialog = [&](QDialog* dialog) {
        ++asked;
        if (password.isEmpty())
            return dialog->reject();
        dialog->findChild<QLineEdit*>()->setText(password);
        dialog->accept();
    };
    child<QPushButton>(&window, "pbnReset")->click();
    // The window hides as soon as the restart is started, before pkexec has answered.
    QVERIFY(!window.isVisible());
    QFile args(pkexec + ".args");
    // pkexec runs on its own, so the test waits until the script has written its arguments.
    QTRY_VERIFY(args.size() > 0);
    QVERIFY(args.open(QIODevice::ReadOnly));
    const QStringList arguments = QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts);
    // pkexec is asked to run /usr/bin/env, which carries DISPLAY and ends with the program's own
    // path as the command to start.
    QCOMPARE(arguments.first(), QString("/usr/bin/env"));
    QVERIFY(arguments.contains("DISPLAY=:42"));
    QCOMPARE(arguments.last(), QCoreApplication::applicationFilePath());
    if (restarted) {
        // The window goes once the restarted program has ended.
        QTRY_VERIFY_WITH_TIMEOUT(watch.closed, 10000);
        QVERIFY(!window.isVisible());
    } else {
        // On refusal or cancel the window comes back with the reason in its label.
        QTRY_VERIFY_WITH_TIMEOUT(window.isVisible(), 10000);
        const QString said = child<QLabel>(&window, "lText")->text();
        QVERIFY2(said.startsWith("Не удалось перезапустить программу в режиме суперпользователя: "), qPrintable(said));
        // For the echo row the refusal is empty, so endsWith holds trivially and the check that
        // counts is that the password is absent.
        if (!password.isEmpty())
            QVERIFY2(said.endsWith(refusal) && !said.contains(password), qPrintable(said));
    }
    // Exactly one password dialog per restart attempt, whatever the outcome.
    QCOMPARE(asked, 1);
    // A cancelled dialog sends no password, so there is nothing to search for.
    if (password.isEmpty())
        return;
    QFile environment(pkexec + ".env");
    QVERIFY(environment.open(QIODevice::ReadOnly));
    QVERIFY(!environment.readAll().contains(password.toUtf8()) && !arguments.join('\n').contains(password));
    QVERIFY(!m_install->logText().contains(password));
}

void tst_RouteEditor::restartWithoutPkexecSaysWhy()
{
    // Unelevated, so Reset is the visible button.
    Platform::setElevatedOverride(0);
    MainWindow window;
    window.show();
    CModalAnswerer answerer;
    // Only the bin directory, which holds the fake route but no pkexec; cleanup restores the saved
    // PATH.
    qputenv("PATH", m_install->binDir().toUtf8());
    child<QPushButton>(&window, "pbnReset")->click();
    // The window never hides, and the label names the program that could not be found.
    QVERIFY(window.isVisible());
    QVERIFY(child<QLabel>(&window, "lText")->text().contains("pkexec"));
}

void tst_RouteEditor::restartWithoutPolkitSaysWhatIsMissing_data()
{
    QTest::addColumn<QByteArray>("said"); // what pkexec prints before it ends with 127
    QTest::addColumn<QString>("missing");
    QTest::addColumn<QString>("remedy");
    QTest::newRow("no system bus")
        << QByteArray("Error getting authority: Error initializing authority: Could not connect: No such file or directory")
        << "не работает системная шина D-Bus" << "systemctl start dbus polkit";
    QTest::newRow("no polkit daemon on the bus")
        << QByteArray("Error checking for authorization org.freedesktop.policykit.exec: "
                      "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: "
                      "The name org.freedesktop.PolicyKit1 was not provided by any .service files")
        << "не работает служба polkit" << "systemctl start polkit";
}

// pkexec says in GLib's English only that it could not ask polkit: the window says in
// Russian what is missing and what to do, and the log keeps pkexec's own words.
void tst_RouteEditor::restartWithoutPolkitSaysWhatIsMissing()
{
    QFETCH(QByteArray, said);
    QFETCH(QString, missing);
    QFETCH(QString, remedy);
    Platform::setElevatedOverride(0);
    QVERIFY(placePkexec(m_install->binDir(), m_path, "printf '%s\\n' '" + said + "' >&2\nexit 127\n"));
    MainWindow window;
    window.show();
    CModalAnswerer answerer;
    child<QPushButton>(&window, "pbnReset")->click();
    // Retried because the window returns only after pkexec has ended.
    QTRY_VERIFY_WITH_TIMEOUT(window.isVisible(), 10000);
    const QString shown = child<QLabel>(&window, "lText")->text();
    QVERIFY2(shown.startsWith("Не удалось перезапустить программу в режиме суперпользователя: " + missing),
             qPrintable(shown));
    // The English message is translated, not echoed: no "Error" appears in the label.
    QVERIFY2(shown.contains(remedy) && !shown.contains("Error"), qPrintable(shown));
    // pkexec's original words are kept in the log; retried until they have been written.
    QTRY_VERIFY2(m_install->logText().contains(QString::fromUtf8(said)), qPrintable(m_install->logText()));
}

QTEST_MAIN(tst_RouteEditor)
#include "tst_routeeditor.moc"
