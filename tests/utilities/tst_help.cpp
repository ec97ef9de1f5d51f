// Guards the context help against a fake Assistant: the exact command line and bytes
// on its standard input for a first and a second request, an Assistant that exits at
// once or is missing, and a cache folder that cannot be made.
#include "chelp.h"
#include "cmodalanswerer.h"
#include "ctestinstallation.h"

#include <QtTest>

// Each test gets its own tree from init, with XDG_DATA_HOME pointed into it. The help cache folder
// and the assistant script both live inside that tree.
class tst_Help : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void firstAndSecondRequest();
    void assistantThatExitsAtOnce();
    void missingAssistant();
    void cacheFolderThatCannotBeMade();
    void f1ShowsTheWindowsPage();

private:
    void writeAssistant(const QByteArray& body) const;
    QByteArray readBin(const QString& name) const;

    std::unique_ptr<CTestInstallation> m_install;
};

namespace {

// A fake assistant that writes each argument on its own line to assistant.args beside itself. Then
// exec cat copies its standard input to assistant.stdin and keeps the process alive until that
// input closes, so a second request finds it still running.
const QByteArray recordingAssistant = "d=$(dirname \"$0\")\n"
                                      "printf '%s\\n' \"$@\" > \"$d/assistant.args\"\n"
                                      "exec cat > \"$d/assistant.stdin\"\n";

} // namespace

void tst_Help::init()
{
    m_install.reset(new CTestInstallation);
    // The help cache follows XDG_DATA_HOME, and firstAndSecondRequest checks that it lands under
    // the tree's xdg folder.
    qputenv("XDG_DATA_HOME", m_install->path("xdg").toUtf8());
}

void tst_Help::writeAssistant(const QByteArray& body) const
{
    const QString path = m_install->binDir() + "/assistant";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The shebang line is put in front of every body, and the owner gets execute rights so the
    // help can start the file as a program.
    file.write("#!/bin/sh\n" + body);
    file.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QByteArray tst_Help::readBin(const QString& name) const
{
    QFile file(m_install->binDir() + '/' + name);
    // A file not yet written reads as an empty array, which lets QTRY_COMPARE keep polling until
    // the fake has written it.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void tst_Help::firstAndSecondRequest()
{
    writeAssistant(recordingAssistant);
    CHelp help;
    CModalAnswerer answerer;
    const QString first = "qthelp://ormix/help/ormixPaths.html";
    help.showHelpSlot(first);
    // The first request sends the two hide commands and a setSource with syncContents, then the
    // same setSource again, then a bare syncContents.
    const QByteArray afterFirst = "hide bookmarks;hide search;setSource " + first.toUtf8()
        + ";syncContents\nsetSource " + first.toUtf8() + ";syncContents\nsyncContents\n";
    QTRY_COMPARE(readBin("assistant.stdin"), afterFirst);
    QCOMPARE(readBin("assistant.args"),
             "-collectionFile\n" + m_install->path("bin/help.qhc").toUtf8() + "\n-enableRemoteControl\n");
    QVERIFY(CHelp::cacheDir().exists());
    QCOMPARE(CHelp::cacheDir().absolutePath(), m_install->path("xdg/ormix/assistant"));

    // While Assistant runs: no start sequence, the URL as UTF-8 bytes, then the sync.
    const QString second = QString::fromUtf8("qthelp://ormix/help/страница.html");
    help.showHelpSlot(second);
    QTRY_COMPARE(readBin("assistant.stdin"), afterFirst + "setSource " + second.toUtf8() + ";syncContents\n");
    // The bare syncContents comes only after the setSource line, so it is waited for separately.
    QTRY_COMPARE(readBin("assistant.stdin"),
                 afterFirst + "setSource " + second.toUtf8() + ";syncContents\nsyncContents\n");
    // 600 ms more with no new bytes shows the later sync is sent once per request.
    QTest::qWait(600);
    QCOMPARE(readBin("assistant.stdin"),
             afterFirst + "setSource " + second.toUtf8() + ";syncContents\nsyncContents\n");
    QVERIFY(answerer.boxes.isEmpty());
}

void tst_Help::assistantThatExitsAtOnce()
{
    // The script exits with code 3 before reading anything.
    writeAssistant("exit 3\n");
    CHelp help;
    CModalAnswerer answerer;
    help.showHelpSlot("qthelp://ormix/help/checkAccess.html");
    // The failure shows only after the start, so the box is waited for; the exit code goes to the
    // log, not to the box.
    QTRY_COMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes[0].title, QString("Внимание"));
    QCOMPARE(answerer.boxes[0].text, QString("Ошибка запуска assistant для отображения помощи"));
    QVERIFY(m_install->logText().contains("Ошибка запуска assistant. Код завершения 3"));
}

void tst_Help::missingAssistant()
{
    // No script is written, so the program cannot start and the box appears within the call.
    CHelp help;
    CModalAnswerer answerer;
    help.showHelpSlot("qthelp://ormix/help/checkAccess.html");
    QCOMPARE(answerer.boxes.size(), 1);
    // The prefix is 55 characters long, so more than 60 requires at least six characters of reason
    // after the colon.
    QVERIFY2(answerer.boxes[0].text.startsWith("Не удалось запустить assistant для отображения помощи: ")
                 && answerer.boxes[0].text.size() > 60,
             qPrintable(answerer.boxes[0].text));
    // After 1200 ms there is still one box; the failed wait for the start is only logged.
    QTest::qWait(1200);
    QCOMPARE(answerer.boxes.size(), 1);
    QVERIFY(m_install->logText().contains("Не удалось дождаться запуска assistant."));
}

void tst_Help::cacheFolderThatCannotBeMade()
{
    writeAssistant(recordingAssistant);
    // A plain file at the cache folder's parent path stops the cache folder from being made under
    // it.
    QDir().mkpath(m_install->path("xdg"));
    QFile blocker(m_install->path("xdg/ormix"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    CHelp help;
    CModalAnswerer answerer;
    help.showHelpSlot("qthelp://ormix/help/checkAccess.html");
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes[0].title, QString("Внимание"));
    QCOMPARE(answerer.boxes[0].text,
             QString("Для инициализации помощи необходимо первый запуск выполнить в несекретном режиме"));
    // This box carries the information icon.
    QCOMPARE(int(answerer.boxes[0].icon), int(QMessageBox::Information));
    // 200 ms with no assistant.args shows assistant is never started when there is no cache.
    QTest::qWait(200);
    QVERIFY(!QFile::exists(m_install->binDir() + "/assistant.args"));
    QVERIFY(m_install->logText().contains("Нет кэша помощи и нет доступа на запись в каталог '"
                                          + m_install->path("xdg/ormix/assistant") + "'"));
}

void tst_Help::f1ShowsTheWindowsPage()
{
    writeAssistant(recordingAssistant);
    CHelp help;
    QWidget window;
    CHelp::bindHelpKey(&window, "qthelp://ormix/help/ormixPaths.html");
    window.show();
    // F1 reaches the binding only in the active window, so the window is activated and waited for.
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_F1);
    QTRY_VERIFY(readBin("assistant.stdin").contains("setSource qthelp://ormix/help/ormixPaths.html;"));
}

QTEST_MAIN(tst_Help)
#include "tst_help.moc"
