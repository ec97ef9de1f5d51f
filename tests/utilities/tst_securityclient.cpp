// Guards the access-check utility's client of the security daemon against a fake
// daemon: the handshake, results as success or failure, time-outs, a result that
// comes after its caller gave up, a daemon of another version, no daemon at all.
#include "cfakesecuritydaemon.h"
#include "cmodalanswerer.h"
#include "csecuritydaemon.h"
#include "ctestinstallation.h"
#include "globalformat.h"
#include "globalpaths.h"

#include <QTcpServer>
#include <QtTest>

// Every slot runs between init and cleanup. Each test therefore gets a fresh installation and,
// where it starts one, its own fake daemon. The client is a singleton that reads those settings
// when instance() first builds it.
class tst_SecurityClient : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void writeAndRemoveSucceed();
    void failureTextsReachTheUser();
    void daemonThatNeverAnswers();
    void eventsRunWhileARequestWaits();
    void lateResultIsNotTakenByTheNextCall();
    void daemonOfAnotherVersion();
    void noDaemon();
    void boxesSitOnTheMainWindow();
    void responseTimeoutOutOfRangeIsReplaced();

private:
    void usePort(quint16 port) const;

    std::unique_ptr<CTestInstallation> m_install;
    // Stays null in tests that need no listening daemon, such as noDaemon and
    // responseTimeoutOutOfRangeIsReplaced.
    std::unique_ptr<CFakeSecurityDaemon> m_daemon;
};

void tst_SecurityClient::init()
{
    // Both time-outs are set to 1000 ms, so the cases that wait for a time-out, or outlast one,
    // end in about a second.
    m_install.reset(new CTestInstallation);
    m_install->writeSetting("Details/securityDaemonClientProtocolResponseTimeout", 1000);
    m_install->writeSetting("Details/securityDaemonClientProtocolConnectTimeout", 1000);
}

void tst_SecurityClient::cleanup()
{
    // Deleting the singleton makes the next test's instance() build a new client from that test's
    // settings, port and message parent.
    CSecurityDaemon::deleteInstance();
    m_daemon.reset();
}

void tst_SecurityClient::usePort(quint16 port) const
{
    // A port of 0 fails the check and leaves the setting unwritten.
    QVERIFY(port != 0);
    m_install->writeSetting("Ports/securityDaemonIpc", port);
}

void tst_SecurityClient::writeAndRemoveSucceed()
{
    m_daemon.reset(new CFakeSecurityDaemon);
    usePort(m_daemon->listen());
    CModalAnswerer answerer;
    const QString path = m_install->path("data/0/textRead.txt");
    // These expectations show the calls' convention: false when the daemon reported success, true
    // when a failure was reported to the user.
    QCOMPARE(CSecurityDaemon::instance()->writeFile(path, "text"), false);
    QCOMPARE(CSecurityDaemon::instance()->removeFile(path), false);
    // The fake records each request in the order it received them. The expected strings fix the
    // wire form: fields joined by '|', with the content only in a write.
    QCOMPARE(m_daemon->requests(), QStringList({ "5|" + path + "|text", "6|" + path }));
    QVERIFY(m_daemon->keyWasRight());
    // The handshake carries the current user name and the program folder's absolute path.
    QCOMPARE(m_daemon->hello(), QStringList({ Global::currentUserName(), Global::applicationDir().absolutePath() }));
    QVERIFY(answerer.boxes.isEmpty());
}

void tst_SecurityClient::failureTextsReachTheUser()
{
    m_daemon.reset(new CFakeSecurityDaemon);
    usePort(m_daemon->listen());
    // Answers are used in queue order: the first by the write, the second by the remove.
    m_daemon->queueAnswer({ "Нет места", 0, false });
    m_daemon->queueAnswer({ "Доступ запрещен", 0, false });
    CModalAnswerer answerer;
    QCOMPARE(CSecurityDaemon::instance()->writeFile("/x/a.txt", "text"), true);
    QCOMPARE(CSecurityDaemon::instance()->removeFile("/x/a.txt"), true);
    QCOMPARE(answerer.boxes.size(), 2);
    QCOMPARE(answerer.boxes[0].title, QString("Ошибка"));
    QCOMPARE(int(answerer.boxes[0].icon), int(QMessageBox::Critical));
    // Write and remove present the daemon's text differently: the write joins it after '. ', the
    // remove puts it after a blank line.
    QCOMPARE(answerer.boxes[0].text, QString("Сервис безопасности сообщает об ошибке записи файла /x/a.txt. Нет места."));
    QCOMPARE(answerer.boxes[1].text,
             QString("Сервис безопасности сообщает об ошибке удаления файла /x/a.txt\n\nДоступ запрещен"));
    QCOMPARE(answerer.boxes[0].parent, nullptr);
    QVERIFY(m_install->logText().contains("Не удалось записать файл /x/a.txt. Нет места."));
}

void tst_SecurityClient::daemonThatNeverAnswers()
{
    m_daemon.reset(new CFakeSecurityDaemon);
    usePort(m_daemon->listen());
    m_daemon->queueAnswer({ QString(), 0, true });
    CModalAnswerer answerer;
    // With the 1000 ms response time-out from init, the call gives up and reports the wait itself
    // as the failure.
    QCOMPARE(CSecurityDaemon::instance()->writeFile("/x/a.txt", "text"), true);
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes[0].text, QString("Не удалось дождаться ответа от демона безопасности при записи файла"));
}

// The window of the access check keeps painting while the daemon is slow to answer.
void tst_SecurityClient::eventsRunWhileARequestWaits()
{
    m_daemon.reset(new CFakeSecurityDaemon);
    usePort(m_daemon->listen());
    m_daemon->queueAnswer({ QString(), 500, false });
    CModalAnswerer answerer;
    bool returned = false;
    bool ranWhileWaiting = false;
    QObject context;
    // A zero-time timer can only fire inside writeFile if the client runs the event loop while it
    // waits, and returned is still false at that moment.
    QTimer::singleShot(0, &context, [&] { ranWhileWaiting = !returned; });
    // The 500 ms delay stays under the 1000 ms time-out, so the answer arrives and is a success.
    QCOMPARE(CSecurityDaemon::instance()->writeFile("/x/a.txt", "text"), false);
    returned = true;
    QVERIFY(ranWhileWaiting);
    QVERIFY(answerer.boxes.isEmpty());
}

void tst_SecurityClient::lateResultIsNotTakenByTheNextCall()
{
    m_daemon.reset(new CFakeSecurityDaemon);
    usePort(m_daemon->listen());
    // The first answer, a failure, comes long after its caller gave up; the second
    // request's own answer is success.
    m_daemon->queueAnswer({ "Поздний ответ", 1500, false });
    m_daemon->queueAnswer({ QString(), 0, false });
    CModalAnswerer answerer;
    // 1500 ms outlasts the 1000 ms time-out, so the write gives up and shows one box.
    QCOMPARE(CSecurityDaemon::instance()->writeFile("/x/a.txt", "text"), true);
    QCOMPARE(CSecurityDaemon::instance()->removeFile("/x/a.txt"), false);
    // A single box proves the late failure was not taken as the remove's result; that would have
    // made two.
    QCOMPARE(answerer.boxes.size(), 1);
}

void tst_SecurityClient::daemonOfAnotherVersion()
{
    // The fake announces version 6, while the log line shows that 7 is expected.
    m_daemon.reset(new CFakeSecurityDaemon(6));
    usePort(m_daemon->listen());
    CModalAnswerer answerer;
    QCOMPARE(CSecurityDaemon::instance()->writeFile("/x/a.txt", "text"), true);
    // The client disconnects before sending any request, and the fake never confirmed the key.
    QVERIFY(m_daemon->requests().isEmpty());
    QVERIFY(!m_daemon->keyWasRight());
    // QTRY_VERIFY keeps checking while it processes events, so the check also passes if the line
    // is logged after writeFile returns.
    QTRY_VERIFY(m_install->logText().contains(
        "Версия IPC протокола демона безопасности 6 отличается от ожидаемой 7. Разъединение."));
}

void tst_SecurityClient::noDaemon()
{
    QTcpServer probe;
    // Listening on port 0 lets the system pick a free port. Closing the server at once leaves a
    // port with nothing behind it.
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    usePort(port);
    CModalAnswerer answerer;
    QCOMPARE(CSecurityDaemon::instance()->writeFile("/x/a.txt", "text"), true);
    QCOMPARE(answerer.boxes.size(), 1);
    // The operator learns which program to start, and where it was looked for.
    const QString text = answerer.boxes[0].text;
    // The port is inserted with arg() from the probe, so the message must name the port that was
    // actually tried.
    QVERIFY2(text.startsWith("Ошибка соединения с демоном безопасности: Не удалось дождаться запуска протокола")
                 && text.contains(QString("ormixGuard не отвечает на порту %1").arg(port)),
             qPrintable(text));
    QVERIFY(m_install->logText().contains("Не удалось дождаться запуска протокола"));
}

// Not parentless at the screen's corner, before the window that asked.
void tst_SecurityClient::boxesSitOnTheMainWindow()
{
    m_daemon.reset(new CFakeSecurityDaemon);
    usePort(m_daemon->listen());
    m_daemon->queueAnswer({ "Нет места", 0, false });
    QWidget window;
    window.show();
    // The parent must be set before the call, because the box is shown during writeFile.
    CSecurityDaemon::instance()->messageParent = &window;
    CModalAnswerer answerer;
    QCOMPARE(CSecurityDaemon::instance()->writeFile("/x/a.txt", "text"), true);
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes[0].parent, &window);
}

void tst_SecurityClient::responseTimeoutOutOfRangeIsReplaced()
{
    m_install->writeSetting("Details/securityDaemonClientProtocolResponseTimeout", 70000);
    // Building the instance is all that is needed: its construction replaces the out-of-range
    // 70000 and leaves 5000 in the settings.
    CSecurityDaemon::instance();
    QCOMPARE(m_install->readSetting("Details/securityDaemonClientProtocolResponseTimeout").toInt(), 5000);
}

QTEST_MAIN(tst_SecurityClient)
#include "tst_securityclient.moc"
