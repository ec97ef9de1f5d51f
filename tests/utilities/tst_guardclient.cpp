// Guards the client of the security daemon against the real ormixGuard: the two ends
// of the protocol agree (versions, key exchange, hello from the daemon's own folder),
// a file is written and removed, and the daemon's refusal reaches the user.
#include "cmodalanswerer.h"
#include "csecuritydaemon.h"
#include "ctestinstallation.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

class tst_GuardClient : public QObject
{
    Q_OBJECT

private slots:
    // One tree and one daemon for all: the process keeps the IPC key of the first tree.
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void writeAndRemoveThroughTheDaemon();
    void refusalReachesTheUser();

private:
    std::unique_ptr<CTestInstallation> m_install;
    QProcess m_guard;
};

namespace {

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

bool listening(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

} // namespace

void tst_GuardClient::initTestCase()
{
    m_install.reset(new CTestInstallation);
    QDir().mkpath(m_install->path("data/0"));
    const QString program = m_install->binDir() + "/ormixGuard";
    QVERIFY(QFile::copy(ORMIX_GUARD_PROGRAM, program));
    const quint16 port = freePort();
    m_install->writeSetting("Ports/securityDaemonIpc", port);
    m_install->writeSetting("Ports/singleAppIpcPort", freePort());
    m_guard.setStandardOutputFile(QProcess::nullDevice());
    m_guard.setStandardErrorFile(QProcess::nullDevice());
    m_guard.start(program, { "dev" });
    QVERIFY(m_guard.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(listening(port) || m_guard.state() == QProcess::NotRunning, 10000);
    QVERIFY2(m_guard.state() == QProcess::Running, "ormixGuard did not start");
}

void tst_GuardClient::cleanup()
{
    CSecurityDaemon::deleteInstance();
}

void tst_GuardClient::cleanupTestCase()
{
    m_guard.terminate();
    if (!m_guard.waitForFinished(5000)) {
        m_guard.kill();
        m_guard.waitForFinished(5000);
    }
}

void tst_GuardClient::writeAndRemoveThroughTheDaemon()
{
    CModalAnswerer answerer;
    const QString path = m_install->path("data/0/messages/textRead.txt");
    QCOMPARE(CSecurityDaemon::instance()->writeFile(path, "text"), false);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("text"));
    QCOMPARE(CSecurityDaemon::instance()->removeFile(path), false);
    QVERIFY(!QFile::exists(path));
    QVERIFY(answerer.boxes.isEmpty());
}

void tst_GuardClient::refusalReachesTheUser()
{
    CModalAnswerer answerer;
    const QString path = m_install->path("outside.txt");
    QCOMPARE(CSecurityDaemon::instance()->writeFile(path, "text"), true);
    QVERIFY(!QFile::exists(path));
    QCOMPARE(answerer.boxes.size(), 1);
    QVERIFY2(answerer.boxes[0].text.startsWith("Сервис безопасности сообщает об ошибке записи файла " + path + ". "),
             qPrintable(answerer.boxes[0].text));
}

QTEST_MAIN(tst_GuardClient)
#include "tst_guardclient.moc"
