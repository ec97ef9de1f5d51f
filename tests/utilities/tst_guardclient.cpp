// Guards the client of the security daemon against the real ormixGuard: the two ends
// of the protocol agree (versions, key exchange, hello from the daemon's own folder),
// a file is written and removed, and the daemon's refusal reaches the user.
#include "cguardprocess.h"
#include "cmodalanswerer.h"
#include "csecuritydaemon.h"
#include "ctestinstallation.h"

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
    CGuardProcess m_guard;
};

void tst_GuardClient::initTestCase()
{
    m_install.reset(new CTestInstallation);
    // The probe folder: the daemon makes none for a probe.
    QVERIFY(QDir().mkpath(m_install->path("data/0/messages")));
    QVERIFY2(m_guard.start(m_install->root()), "ormixGuard did not start");
}

void tst_GuardClient::cleanup()
{
    CSecurityDaemon::deleteInstance();
}

void tst_GuardClient::cleanupTestCase()
{
    m_guard.stop();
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
