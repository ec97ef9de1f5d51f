// Guards ormixGuard as a program and its daemon object: exit codes 1 and 64 when a
// port is taken, a client served end to end by "ormixGuard dev", the deletion of old
// logs by their date, and the archive reader that support uses.

#include "cfakeservicecontrol.h"
#include "clogsexport.h"
#include "csecuritydaemonipcserver.h"
#include "cpacketfile.h"
#include "csecuritytestclient.h"
#include "ctestinstallation.h"
#include "globalpaths.h"

#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <csignal>

namespace {

const int WaitMs = 10000;

void touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
}

} // namespace

class tst_SecurityDaemon : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void exitCodes_data();
    void exitCodes();
    void servesAClient();
    void stopFromAnotherThread();
    void deletesOldLogs_data();
    void deletesOldLogs();
    void deletionNeverFollowsALink();
    void archiveReader();

private:
    QString placeGuard() const;

    std::unique_ptr<CTestInstallation> m_tree;
    quint16 m_ipcPort = 0;
    quint16 m_singleAppPort = 0;
};

void tst_SecurityDaemon::init()
{
    m_tree = std::make_unique<CTestInstallation>();
    for (int level = 0; level <= 3; ++level)
        QVERIFY(QDir(m_tree->root()).mkpath(QStringLiteral("data/%1").arg(level)));
    m_ipcPort = freeLocalPort();
    m_singleAppPort = freeLocalPort();
    m_tree->writeSetting(QStringLiteral("Ports/securityDaemonIpc"), m_ipcPort);
    m_tree->writeSetting(QStringLiteral("Ports/singleAppIpcPort"), m_singleAppPort);
}

QString tst_SecurityDaemon::placeGuard() const
{
    const QString path = m_tree->path(QStringLiteral("bin/ormixGuard"));
    QFile::copy(QStringLiteral(ORMIX_GUARD_PATH), path);
    return path;
}

void tst_SecurityDaemon::exitCodes_data()
{
    QTest::addColumn<bool>("takeIpcPort");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("IPC port taken") << true << 1;
    QTest::newRow("single-start port taken") << false << 64;
}

void tst_SecurityDaemon::exitCodes()
{
    QFETCH(bool, takeIpcPort);
    QFETCH(int, exitCode);
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::LocalHost, takeIpcPort ? m_ipcPort : m_singleAppPort));
    QProcess guard;
    guard.start(placeGuard(), { QStringLiteral("dev") });
    QVERIFY(guard.waitForFinished(WaitMs));
    QCOMPARE(guard.exitCode(), exitCode);
}

void tst_SecurityDaemon::servesAClient()
{
    QProcess guard;
    guard.start(placeGuard(), { QStringLiteral("dev") });
    QVERIFY(guard.waitForStarted(WaitMs));
    CSecurityTestClient client;
    QTRY_VERIFY_WITH_TIMEOUT(client.connectTo(m_ipcPort), WaitMs);
    QVERIFY(client.handshake(m_tree->binDir()));
    CPacketFile request;
    request.path = m_tree->path(QStringLiteral("data/0/served.txt"));
    request.contents = "served";
    QCOMPARE(client.request(request), QString());
    QVERIFY(QFile::exists(request.path));

    ::kill(pid_t(guard.processId()), SIGTERM);
    QVERIFY(guard.waitForFinished(WaitMs));
    QCOMPARE(guard.exitCode(), 0);
    const QString log = m_tree->logText();
    QVERIFY(log.contains(QStringLiteral("Запуск демона \"безопасности\"")));
    QVERIFY(log.contains(QStringLiteral("Остановка демона \"безопасности\"")));
}

void tst_SecurityDaemon::stopFromAnotherThread()
{
    CSecurityDaemonIpcServer daemon(std::make_shared<CFakeServiceControl>());
    QCOMPARE(daemon.start(), 0);
    std::unique_ptr<QThread> stopper(QThread::create([&daemon] { daemon.stop(); }));
    stopper->start();
    QTRY_VERIFY_WITH_TIMEOUT(stopper->isFinished(), WaitMs);
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, m_ipcPort);
    QVERIFY(!probe.waitForConnected(1000));
}

void tst_SecurityDaemon::deletesOldLogs_data()
{
    QTest::addColumn<QVariant>("days");
    QTest::addColumn<QStringList>("kept");

    const QDate today = QDate::currentDate();
    auto name = [&](int daysAgo) {
        return QStringLiteral("ormix_user_%1.log").arg(today.addDays(-daysAgo).toString(QStringLiteral("yyyy.MM.dd")));
    };
    const QStringList all { name(0), name(1), name(2), name(30), QStringLiteral("ormix_nodate.log") };
    QTest::newRow("1 day") << QVariant(1) << QStringList { name(0), name(1), QStringLiteral("ormix_nodate.log") };
    QTest::newRow("7 days") << QVariant(7) << QStringList { name(0), name(1), name(2), QStringLiteral("ormix_nodate.log") };
    QTest::newRow("0") << QVariant(0) << all;
    QTest::newRow("negative") << QVariant(-3) << all;
    QTest::newRow("not set") << QVariant() << all;
}

void tst_SecurityDaemon::deletesOldLogs()
{
    QFETCH(QVariant, days);
    QFETCH(QStringList, kept);

    const QDate today = QDate::currentDate();
    for (int daysAgo : { 0, 1, 2, 30 })
        touch(Global::logDir(2).filePath(QStringLiteral("ormix_user_%1.log").arg(today.addDays(-daysAgo).toString(QStringLiteral("yyyy.MM.dd")))));
    touch(Global::logDir(2).filePath(QStringLiteral("ormix_nodate.log")));
    if (days.isValid()) {
        QSettings general(Global::generalSettingsFilePath(), QSettings::IniFormat);
        general.setValue(QStringLiteral("autoDeleteLogs"), days);
    }
    CSecurityDaemonIpcServer::deleteLogs();
    QStringList left = Global::logDir(2).entryList(QDir::Files, QDir::Name);
    kept.sort();
    QCOMPARE(left, kept);
}

// A level's users may put a link in place of their log folder or a log file: what
// it leads to is never removed.
void tst_SecurityDaemon::deletionNeverFollowsALink()
{
    const QString old = QStringLiteral("ormix_user_%1.log").arg(QDate::currentDate().addDays(-30).toString(QStringLiteral("yyyy.MM.dd")));
    const QString elsewhere = m_tree->path(QStringLiteral("elsewhere"));
    touch(elsewhere + QLatin1Char('/') + old);
    touch(elsewhere + QStringLiteral("/kept.txt"));
    QVERIFY(QFile::link(elsewhere, Global::logDir(3).absolutePath()));
    QVERIFY(QDir().mkpath(Global::logDir(2).absolutePath()));
    QVERIFY(QFile::link(elsewhere + QStringLiteral("/kept.txt"), Global::logDir(2).filePath(old)));
    QSettings(Global::generalSettingsFilePath(), QSettings::IniFormat).setValue(QStringLiteral("autoDeleteLogs"), 7);
    CSecurityDaemonIpcServer::deleteLogs();
    QCOMPARE(QDir(elsewhere).entryList(QDir::Files, QDir::Name), QStringList({ QStringLiteral("kept.txt"), old }));
}

void tst_SecurityDaemon::archiveReader()
{
    touch(m_tree->path(QStringLiteral("settings/empty.conf")));
    const QString archive = m_tree->path(QStringLiteral("logs.ormix"));
    // The reader is run on an archive the daemon's export wrote.
    QCOMPARE(CLogsExport::exportLogs(archive, { 0 }), QString());
    QProcess reader;
    reader.start(QStringLiteral(ORMIX_LOGS_PATH), { QStringLiteral("list"), archive });
    QVERIFY(reader.waitForFinished(WaitMs));
    QCOMPARE(reader.exitCode(), 0);
    QVERIFY(reader.readAllStandardOutput().contains("settings/empty.conf\n"));
    const QString target = m_tree->path(QStringLiteral("unpacked"));
    reader.start(QStringLiteral(ORMIX_LOGS_PATH), { QStringLiteral("unpack"), archive, target });
    QVERIFY(reader.waitForFinished(WaitMs));
    QCOMPARE(reader.exitCode(), 0);
    QVERIFY(QFile::exists(target + QStringLiteral("/settings/empty.conf")));
    reader.start(QStringLiteral(ORMIX_LOGS_PATH), { QStringLiteral("unpack"), m_tree->path(QStringLiteral("none")), target });
    QVERIFY(reader.waitForFinished(WaitMs));
    QCOMPARE(reader.exitCode(), 1);
}

QTEST_GUILESS_MAIN(tst_SecurityDaemon)
#include "tst_securitydaemon.moc"
