// Guards ormixGuard as a program and its daemon object: exit codes 1 and 64 when a
// port is taken, a client served end to end by "ormixGuard dev", also while another
// account floods it with connections (descriptors cut down with prlimit), after it
// has run the daemon out of descriptors, and while it has the daemon remove a folder
// chain deeper than the daemon has descriptors; the deletion of old logs by their
// date, and the archive reader that support uses.

#include "cfakeservicecontrol.h"
#include "cipckey.h"
#include "cipcprotocol.h"
#include "clogsexport.h"
#include "csecuritydaemonipcserver.h"
#include "cpacketfile.h"
#include "csecuritytestclient.h"
#include "ctestinstallation.h"
#include "csacommandhello.h"
#include "csacommandversion.h"
#include "globalpaths.h"
#include "requireroot.h"

#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

namespace {

const int WaitMs = 10000;
// A flood's hundreds of connection threads end one by one: on a loaded machine that
// takes far longer than a single wait.
const int RecoveryMs = 60000;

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
    void initTestCase();
    void init();
    void exitCodes_data();
    void exitCodes();
    void servesAClient();
    void servesDuringAFlood_data();
    void servesDuringAFlood();
    void acceptsAgainOnceDescriptorsAreFree_data();
    void acceptsAgainOnceDescriptorsAreFree();
    void deepRemovalNeverEndsTheDaemon_data();
    void deepRemovalNeverEndsTheDaemon();
    void stopFromAnotherThread();
    void deletesOldLogs_data();
    void deletesOldLogs();
    void deletionNeverFollowsALink();
    void archiveReader();

private:
    QString placeGuard() const;
    bool joinHub(QString* failure) const;
    // The tree as an installation gives it: nobody's group writes level 0 and reads the key.
    bool openLevelZeroToNobody() const;
    // Runs the probe client as nobody with the arguments after the bin folder.
    void startAsNobody(QProcess& process, const QStringList& arguments) const;
    // A hello and a request of this account on the IPC port; empty when served.
    QString servedRequest() const;
    static void stopGuard(QProcess& guard);

    std::unique_ptr<CTestInstallation> m_tree;
    QByteArray m_keyFile; // the key this process answers with, given to every tree
    quint16 m_ipcPort = 0;
    quint16 m_singleAppPort = 0;
};

// The process keeps the first key it reads, so each new tree gets that key's file.
void tst_SecurityDaemon::initTestCase()
{
    CTestInstallation first;
    CIpcProtocol::protectHash(QByteArray());
    QFile key(CIpcKey::filePath());
    QVERIFY(key.open(QIODevice::ReadOnly));
    m_keyFile = key.readAll();
}

void tst_SecurityDaemon::init()
{
    m_tree = std::make_unique<CTestInstallation>();
    QVERIFY(QDir().mkpath(QFileInfo(CIpcKey::filePath()).absolutePath()));
    QFile key(CIpcKey::filePath());
    QVERIFY(key.open(QIODevice::WriteOnly) && key.write(m_keyFile) == m_keyFile.size());
    for (int level = 0; level <= 3; ++level)
        QVERIFY(QDir(m_tree->root()).mkpath(QStringLiteral("data/%1").arg(level)));
    m_ipcPort = freePort();
    m_singleAppPort = freePort();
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

void tst_SecurityDaemon::servesDuringAFlood_data()
{
    QTest::addColumn<bool>("hub");
    QTest::addColumn<QStringList>("attack");

    QTest::newRow("IPC connections") << false << QStringList { QStringLiteral("flood"), QStringLiteral("300") };
    QTest::newRow("hub connections") << true << QStringList { QStringLiteral("flood"), QStringLiteral("300") };
    QTest::newRow("hub instances that do not read")
        << true << QStringList { QStringLiteral("hubnoread"), QStringLiteral("15"), QStringLiteral("400") };
}

// Another account attacks one port for a few seconds; meanwhile a client of this
// account must get through a hello and a request on each port, every wait bounded.
void tst_SecurityDaemon::servesDuringAFlood()
{
    REQUIRE_ROOT("These cases run the attacker as another user and need root; run the tests as root.",
                 "Needs root to run the attacker as another user.");
    QFETCH(bool, hub);
    QFETCH(QStringList, attack);
    QVERIFY(::chmod(QFile::encodeName(m_tree->root()).constData(), 0755) == 0);
    QProcess guard;
    guard.start(QStringLiteral("prlimit"), { QStringLiteral("--nofile=256"), QStringLiteral("--"), placeGuard(),
                                            QStringLiteral("dev") });
    QVERIFY(guard.waitForStarted(WaitMs));
    CSecurityTestClient first;
    QTRY_VERIFY_WITH_TIMEOUT(first.connectTo(m_ipcPort), WaitMs);
    QVERIFY(first.handshake(m_tree->binDir()));

    QProcess attacker;
    attack.insert(1, QString::number(hub ? m_singleAppPort : m_ipcPort));
    attacker.start(QStringLiteral("setpriv"), QStringList { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                            QStringLiteral("--clear-groups"), QStringLiteral(SECURITY_CLIENT_PROBE),
                                                            m_tree->binDir() }
                                                  + attack + QStringList { QStringLiteral("8000") });
    QVERIFY(attacker.waitForStarted(WaitMs));
    QTest::qWait(1500);

    CSecurityTestClient client;
    QVERIFY(client.connectTo(m_ipcPort));
    QVERIFY(client.handshake(m_tree->binDir()));
    CPacketFile request;
    request.path = m_tree->path(QStringLiteral("data/0/during.txt"));
    request.contents = "served";
    QCOMPARE(client.request(request), QString());
    QString failure;
    QVERIFY2(joinHub(&failure), qPrintable(failure));

    attacker.kill();
    attacker.waitForFinished(WaitMs);
    ::kill(pid_t(guard.processId()), SIGTERM);
    if (!guard.waitForFinished(WaitMs)) {
        guard.kill();
        guard.waitForFinished(WaitMs);
    }
}

bool tst_SecurityDaemon::openLevelZeroToNobody() const
{
    const QByteArray level = QFile::encodeName(m_tree->path(QStringLiteral("data/0")));
    return ::chmod(QFile::encodeName(m_tree->root()).constData(), 0755) == 0 && ::chown(level.constData(), 0, 65534) == 0
        && ::chmod(level.constData(), 0770) == 0 && ::chmod(QFile::encodeName(CIpcKey::filePath()).constData(), 0644) == 0;
}

void tst_SecurityDaemon::startAsNobody(QProcess& process, const QStringList& arguments) const
{
    process.start(QStringLiteral("setpriv"), QStringList { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                           QStringLiteral("--clear-groups"), QStringLiteral(SECURITY_CLIENT_PROBE),
                                                           m_tree->binDir() }
                                                 + arguments);
}

QString tst_SecurityDaemon::servedRequest() const
{
    CSecurityTestClient client;
    if (!client.connectTo(m_ipcPort) || !client.handshake(m_tree->binDir()))
        return QStringLiteral("<no handshake>");
    CPacketFile request;
    request.path = m_tree->path(QStringLiteral("data/0/served.txt"));
    request.contents = "served";
    return client.request(request);
}

void tst_SecurityDaemon::stopGuard(QProcess& guard)
{
    ::kill(pid_t(guard.processId()), SIGTERM);
    if (!guard.waitForFinished(WaitMs)) {
        guard.kill();
        guard.waitForFinished(WaitMs);
    }
}

void tst_SecurityDaemon::acceptsAgainOnceDescriptorsAreFree_data()
{
    QTest::addColumn<bool>("hub");
    QTest::newRow("IPC port") << false;
    QTest::newRow("hub port") << true;
}

// Another account holds more connections than the daemon has descriptors (its caps
// raised to let it): the daemon refuses what it cannot serve, stays up, and serves
// again on both ports once those connections are gone.
void tst_SecurityDaemon::acceptsAgainOnceDescriptorsAreFree()
{
    REQUIRE_ROOT("These cases run the attacker as another user and need root; run the tests as root.",
                 "Needs root to run the attacker as another user.");
    QFETCH(bool, hub);
    QVERIFY(openLevelZeroToNobody());
    m_tree->writeSetting(QStringLiteral("Details/ipcMaxConnections"), 1024);
    m_tree->writeSetting(QStringLiteral("Details/ipcMaxConnectionsPerUser"), 1024);
    QProcess guard;
    guard.start(QStringLiteral("prlimit"), { QStringLiteral("--nofile=96"), QStringLiteral("--"), placeGuard(),
                                            QStringLiteral("dev") });
    QVERIFY(guard.waitForStarted(WaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(servedRequest(), QString(), WaitMs);

    QProcess attacker;
    startAsNobody(attacker, { QStringLiteral("flood"), QString::number(hub ? m_singleAppPort : m_ipcPort),
                              QStringLiteral("200"), QStringLiteral("3000") });
    QVERIFY(attacker.waitForFinished(WaitMs));
    QCOMPARE(guard.state(), QProcess::Running);

    QTRY_COMPARE_WITH_TIMEOUT(servedRequest(), QString(), RecoveryMs);
    QString failure;
    QTRY_VERIFY2_WITH_TIMEOUT(joinHub(&failure), qPrintable(failure), RecoveryMs);
    stopGuard(guard);
    QCOMPARE(guard.exitCode(), 0);
}

void tst_SecurityDaemon::deepRemovalNeverEndsTheDaemon_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<QString>("result");

    QTest::newRow("deeper than the daemon's descriptors") << 600 << QString();
    QTest::newRow("deeper than any folder the system makes")
        << 5000 << QStringLiteral("вложенность каталогов больше 4096");
}

// Another account makes a folder chain in its level and asks for its removal while
// this account's connections keep coming: each of those is served meanwhile, the
// daemon stays up and the chain goes, or the request is refused with the reason.
void tst_SecurityDaemon::deepRemovalNeverEndsTheDaemon()
{
    REQUIRE_ROOT("These cases run the attacker as another user and need root; run the tests as root.",
                 "Needs root to run the attacker as another user.");
    QFETCH(int, depth);
    QFETCH(QString, result);
    QVERIFY(openLevelZeroToNobody());
    QProcess guard;
    guard.start(QStringLiteral("prlimit"), { QStringLiteral("--nofile=128"), QStringLiteral("--"), placeGuard(),
                                            QStringLiteral("dev") });
    QVERIFY(guard.waitForStarted(WaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(servedRequest(), QString(), WaitMs);

    const QString chain = m_tree->path(QStringLiteral("data/0/chain"));
    QProcess attacker;
    startAsNobody(attacker, { QStringLiteral("removechain"), QString::number(m_ipcPort), chain, QString::number(depth) });
    QVERIFY(attacker.waitForStarted(WaitMs));
    QElapsedTimer clock;
    clock.start();
    while (attacker.state() != QProcess::NotRunning && clock.elapsed() < 4 * WaitMs) {
        QCOMPARE(servedRequest(), QString());
        attacker.waitForFinished(1);
    }
    QVERIFY(attacker.state() == QProcess::NotRunning || attacker.waitForFinished(WaitMs));
    const QString answer = QString::fromUtf8(attacker.readAllStandardOutput()).trimmed();
    QVERIFY2(result.isEmpty() ? answer.isEmpty() : answer.contains(result), qPrintable(answer));
    QCOMPARE(QFileInfo::exists(chain), !result.isEmpty());
    QCOMPARE(guard.state(), QProcess::Running);
    QCOMPARE(servedRequest(), QString());
    stopGuard(guard);
    QCOMPARE(guard.exitCode(), 0);
    // Deeper than a path can name: Qt cannot remove it with the tree.
    QCOMPARE(QProcess::execute(QStringLiteral("rm"), { QStringLiteral("-rf"), chain }), 0);
}

// Version and hello to the hub; true when the list of other instances comes back.
bool tst_SecurityDaemon::joinHub(QString* failure) const
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_singleAppPort);
    if (!socket.waitForConnected(5000)) {
        *failure = QStringLiteral("no connection to the hub");
        return false;
    }
    CSACommandVersion version;
    version.version = 1;
    version.target = 0;
    CSACommandHello hello;
    hello.target = 0;
    socket.write(version.toFrame() + hello.toFrame());
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000 && socket.waitForReadyRead(int(qMax<qint64>(1, 5000 - clock.elapsed())))) {
        std::unique_ptr<CSingleApplicationCommand> command;
        while (CSingleApplicationCommand::receive(&socket, &command) != CSingleApplicationCommand::Nothing) {
            if (command && command->type() == CSingleApplicationCommand::OtherInstance)
                return true;
        }
    }
    *failure = QStringLiteral("no list of instances from the hub");
    return false;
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
    QTest::newRow("1 day, held at the floor of 7") << QVariant(1) << QStringList { name(0), name(1), name(2), QStringLiteral("ormix_nodate.log") };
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
