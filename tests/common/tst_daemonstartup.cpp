// Guards the start-up road of ormixRelay and ormixGuard, run as real processes from
// a temporary installation tree: verbs, exit codes, service files and the relay's
// account, the emergency patch, the single-instance guard, service-manager reports,
// console signals, the relay run as its own account, and what an account that may
// write a folder of the tree plants there against the daemons run as root.
//
// ormixRelay install makes an account when it is missing: every program the test runs
// to its end sees, in a mount namespace of its own, an /etc whose account files are
// copies that belong to the test and hold no account of the system's own, so the
// machine's accounts stay as they are and an installed system on the machine changes
// nothing here.

#include "accountsetc.h"
#include "cchildprocess.h"
#include "cipckey.h"
#include "cnotifysocket.h"
#include "ctestinstallation.h"
#include "freeport.h"
#include "requireroot.h"
#include "undersanitizer.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <csignal>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const RootMissing = "This case runs a daemon as the user nobody and needs root; run the tests as root.";
const char* const RootSkipped = "Needs root to run a daemon as the user nobody.";

// The transport daemon opens its journals and starts its servers before it reports
// ready; a loaded machine needs room for that.
const int WaitMs = 30000;
const QByteArray HelpText = "Options: { install | remove | dev }\n";
const QByteArray TypeError = "Can not determine ormix daemon type. Check file name, it should be ormixRelay or ormixGuard.\n";
const QByteArray Installed = "Service has been successfuly installed\n";
const QByteArray Removed = "Service has been successfuly removed\n";
const QByteArray AccountMade = "Account ormixrelay has been created\n";
const QByteArray RelayAccount = "ormixrelay";
// The exposure systemd-analyze may find in a written unit at most: the relay keeps no
// right of root, the guard only those to act as its peers.
const double RelayExposure = 2.0;
const double GuardExposure = 4.0;
// The relay's account when the test runs it as one, with the groups of the settings
// folder and of level 0's tree.
const uint RelayUser = 4244;
const uint SettingsGroup = 4245;
const uint LevelGroup = 4246;
// Another account, whose files the relay's account may read and write through the
// level's group.
const uint OtherUser = 4247;
// An account the relay's folder of run/ was given to, removed since.
const uint GoneUser = 4248;
const QByteArray KeyText = "salt=0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!#$%&()*+,-./\nmask=a7\n";

struct Program
{
    QString name;
    QString builtPath;
    QString startedLine;
    QString stoppedLine;
};

const Program Relay { QStringLiteral("ormixRelay"), QStringLiteral(ORMIX_RELAY_PATH),
                      QStringLiteral("Запуск транспорта"), QStringLiteral("Транспорт остановлен") };
const Program Guard { QStringLiteral("ormixGuard"), QStringLiteral(ORMIX_GUARD_PATH),
                      QStringLiteral("Запуск демона \"безопасности\""), QStringLiteral("Остановка демона \"безопасности\"") };

const Program& programNamed(const QString& name)
{
    return name == Guard.name ? Guard : Relay;
}

// A row for each daemon, in the column "program".
void addDaemonRows()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("ormixRelay") << Relay.name;
    QTest::newRow("ormixGuard") << Guard.name;
}

struct Finished
{
    int exitCode = -1;
    QByteArray output;
};

struct stat statOf(const QString& path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

// The line of an account or a group file ("name:...") of the copied /etc.
QByteArray entryOf(const QString& file, const QByteArray& name)
{
    QFile entries(file);
    if (!entries.open(QIODevice::ReadOnly))
        return QByteArray();
    for (const QByteArray& line : entries.readAll().split('\n')) {
        if (line.startsWith(name + ':'))
            return line;
    }
    return QByteArray();
}

// The copy of /etc without the account: neither its line nor its name in a group's
// members, in the account and group files and their shadows.
bool removeAccount(const QString& etc, const QByteArray& name)
{
    for (const char* file : { "passwd", "group", "shadow", "gshadow" }) {
        QFile entries(etc + QLatin1Char('/') + QLatin1String(file));
        if (!entries.exists())
            continue;
        if (!entries.open(QIODevice::ReadOnly))
            return false;
        QList<QByteArray> lines = entries.readAll().split('\n');
        entries.close();
        QByteArray kept;
        for (const QByteArray& line : qAsConst(lines)) {
            if (line.startsWith(name + ':'))
                continue;
            QList<QByteArray> fields = line.split(':');
            if (fields.size() >= 4) {
                QList<QByteArray> members = fields.last().split(',');
                members.removeAll(name);
                fields.last() = members.join(',');
            }
            kept += fields.join(':') + '\n';
        }
        kept.chop(1);
        if (!entries.open(QIODevice::WriteOnly | QIODevice::Truncate) || entries.write(kept) != kept.size())
            return false;
    }
    return true;
}

// A file's owner, group and mode, as an administrator or the test's other accounts give them.
bool giveFile(const QString& path, uint user, uint group, uint mode)
{
    const QByteArray name = QFile::encodeName(path);
    return ::chown(name.constData(), user, group) == 0 && ::chmod(name.constData(), mode) == 0;
}

QByteArray fileContent(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class tst_DaemonStartup : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void verbsAndTypes_data();
    void verbsAndTypes();
    void installTwiceRemoveTwice_data();
    void installTwiceRemoveTwice();
    void serviceManagerFailures_data();
    void serviceManagerFailures();
    void installNeedsAdminRights_data();
    void installNeedsAdminRights();
    void installGivesTheRelayItsAccount();
    void installBesideAnotherTreesUnitChangesNothing();
    void unitsKeepTheirExposure_data();
    void unitsKeepTheirExposure();

    void emergencyPatchRunsInstead_data();
    void emergencyPatchRunsInstead();
    void unsafeEmergencyPatchIsRefused_data();
    void unsafeEmergencyPatchIsRefused();
    void programInPatchFolderRunsItself();

    void twoDevelopmentInstancesRun();
    void oneOfSimultaneousStartsRuns_data();
    void oneOfSimultaneousStartsRuns();
    void serviceReportsAndGuard_data();
    void serviceReportsAndGuard();
    void killedInstanceDoesNotBlockNextStart();
    void consoleSignals_data();
    void consoleSignals();
    void signalsWhileStartingAreHeld_data();
    void signalsWhileStartingAreHeld();
    void threadLeftAtTheStopEndsTheProcessAtOnce_data();
    void threadLeftAtTheStopEndsTheProcessAtOnce();
    void relayRunsAsItsAccount();
    void relayWithoutTheSettingsGroupSaysSoOnce();
    void relayGuardsItsInstanceInItsOwnFolder_data();
    void relayGuardsItsInstanceInItsOwnFolder();
    void plantedSettingsModeIsNotKept();
    void plantedKeyIsRefused_data();
    void plantedKeyIsRefused();
    void singleInstanceSocketIsNotMadeWhereOthersWrite();
    void stopChangesNoModeOfAPlantedFile_data();
    void stopChangesNoModeOfAPlantedFile();

private:
    QString placeProgram(const Program& program, const QString& fileName = QString()) const;
    QProcessEnvironment environment() const;
    Finished runToEnd(const QString& program, const QStringList& arguments,
                      const QProcessEnvironment& environment) const;
    QProcess* startDaemon(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment);
    // The exit code after the signal; -1 after a crash or a time-out.
    int exitCodeAfterSignal(QProcess* daemon, int number) const;
    QString notifyPath() const { return m_tree->path(QStringLiteral("notify")); }
    QProcessEnvironment serviceEnvironment() const;
    QString logText(const QString& applicationName) const;
    QString unitDir() const { return m_tree->path(QStringLiteral("units")); }
    QStringList unitFiles() const { return QDir(unitDir()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot); }
    QString writePatch(const QString& applicationName) const;
    QString etcCopy() const { return m_tree->path(QStringLiteral("etc")); }
    QString unitText(const QString& program) const;
    // Runs the shell command as the relay's account with the groups given, as an
    // account that may write a folder of the tree would; true when it succeeded.
    bool runAsRelay(const QString& command, const QList<uint>& groups = {}) const;
    QProcess* startAsRelay(const QString& command, const QList<uint>& groups = {});
    // The relay as its unit runs it, under its account with the groups given.
    QProcess* startRelayAs(const QList<uint>& groups, const QStringList& arguments, const QProcessEnvironment& environment);
    // The tree as install and setup lay it out: settings/ root's in the settings group,
    // settings.ini a file of it, each level's tree in the level's group, the relay's
    // folder of run/ its account's.
    bool layOutAsInstalled() const;
    // settings/ and data/ of an older tree, which the relay's account owned.
    bool layOutOlderTree() const;

    std::unique_ptr<CTestInstallation> m_tree;
    std::vector<std::unique_ptr<CChildProcess>> m_daemons;
};

void tst_DaemonStartup::init()
{
    m_tree = std::make_unique<CTestInstallation>();
    QVERIFY(m_tree->isValid());
    QVERIFY(QDir(m_tree->root()).mkpath(QStringLiteral("units")));
    // The security daemon listens on two ports, the transport daemon on one; tests run
    // side by side.
    for (const char* key : { "Ports/securityDaemonIpc", "Ports/singleAppIpcPort", "Ports/transportIpc" })
        m_tree->writeSetting(QLatin1String(key), freePort());
    m_tree->writeSetting(QStringLiteral("Details/transportChannelsStartDelay"), 0);
    if (::geteuid() == 0) {
        QVERIFY(makeAccountsEtc(etcCopy()));
        QVERIFY(removeAccount(etcCopy(), RelayAccount));
    }
}

void tst_DaemonStartup::cleanup()
{
    for (const std::unique_ptr<CChildProcess>& daemon : m_daemons) {
        if (daemon->state() != QProcess::NotRunning) {
            daemon->kill();
            daemon->waitForFinished(WaitMs);
        }
    }
    m_daemons.clear();
    m_tree.reset();
}

QString tst_DaemonStartup::placeProgram(const Program& program, const QString& fileName) const
{
    const QString path = m_tree->path(QStringLiteral("bin/") + (fileName.isEmpty() ? program.name : fileName));
    if (!QFile::exists(path) && !QFile::copy(program.builtPath, path))
        return QString();
    return path;
}

QProcessEnvironment tst_DaemonStartup::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("NOTIFY_SOCKET"));
    environment.insert(QStringLiteral("ORMIX_UNIT_DIR"), unitDir());
    return environment;
}

Finished tst_DaemonStartup::runToEnd(const QString& program, const QStringList& arguments,
                                     const QProcessEnvironment& environment) const
{
    Finished result;
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    if (::geteuid() == 0)
        process.start(QStringLiteral("unshare"), withAccountsEtc(etcCopy(), QStringList { program } + arguments).mid(1));
    else
        process.start(program, arguments);
    if (!process.waitForFinished(WaitMs)) {
        process.kill();
        process.waitForFinished(WaitMs);
        return result;
    }
    result.output = process.readAllStandardOutput();
    if (process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    return result;
}

QProcess* tst_DaemonStartup::startDaemon(const QString& program, const QStringList& arguments,
                                         const QProcessEnvironment& environment)
{
    auto daemon = std::make_unique<CChildProcess>();
    daemon->setProcessEnvironment(environment);
    daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon->start(program, arguments);
    if (!daemon->waitForStarted(WaitMs))
        return nullptr;
    m_daemons.push_back(std::move(daemon));
    return m_daemons.back().get();
}

int tst_DaemonStartup::exitCodeAfterSignal(QProcess* daemon, int number) const
{
    if (::kill(pid_t(daemon->processId()), number) != 0 || !daemon->waitForFinished(WaitMs))
        return -1;
    return daemon->exitStatus() == QProcess::NormalExit ? daemon->exitCode() : -1;
}

QProcessEnvironment tst_DaemonStartup::serviceEnvironment() const
{
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("NOTIFY_SOCKET"), notifyPath());
    return env;
}

QString tst_DaemonStartup::logText(const QString& applicationName) const
{
    QString text;
    const QDir data(m_tree->path(QStringLiteral("data")));
    for (const QString& level : data.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QDir log(data.filePath(level + QStringLiteral("/log")));
        for (const QString& name : log.entryList({ applicationName + QStringLiteral("_*.log") }, QDir::Files)) {
            QFile file(log.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(file.readAll());
        }
    }
    return text;
}

QString tst_DaemonStartup::unitText(const QString& program) const
{
    QFile unit(QDir(unitDir()).filePath(program + QStringLiteral(".service")));
    return unit.open(QIODevice::ReadOnly) ? QString::fromUtf8(unit.readAll()) : QString();
}

namespace {

QStringList setprivArguments(uint user, const QList<uint>& groups)
{
    QStringList arguments { QStringLiteral("--reuid=%1").arg(user), QStringLiteral("--regid=%1").arg(user) };
    if (groups.isEmpty()) {
        arguments << QStringLiteral("--clear-groups");
    } else {
        QStringList ids;
        for (const uint group : groups)
            ids << QString::number(group);
        arguments << QStringLiteral("--groups=") + ids.join(QLatin1Char(','));
    }
    return arguments;
}

} // namespace

bool tst_DaemonStartup::runAsRelay(const QString& command, const QList<uint>& groups) const
{
    QProcess shell;
    shell.start(QStringLiteral("setpriv"), setprivArguments(RelayUser, groups) << QStringLiteral("sh") << QStringLiteral("-c") << command);
    if (!shell.waitForFinished(WaitMs)) {
        shell.kill();
        shell.waitForFinished(WaitMs);
        return false;
    }
    return shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
}

QProcess* tst_DaemonStartup::startAsRelay(const QString& command, const QList<uint>& groups)
{
    return startDaemon(QStringLiteral("setpriv"), setprivArguments(RelayUser, groups) << QStringLiteral("sh") << QStringLiteral("-c") << command,
                       environment());
}

QProcess* tst_DaemonStartup::startRelayAs(const QList<uint>& groups, const QStringList& arguments,
                                          const QProcessEnvironment& environment)
{
    return startDaemon(QStringLiteral("setpriv"),
                       setprivArguments(RelayUser, groups)
                           << QStringLiteral("--inh-caps=-all") << QStringLiteral("--bounding-set=-all") << QStringLiteral("--no-new-privs")
                           << QStringLiteral("sh") << QStringLiteral("-c") << QStringLiteral("umask 0007 && exec \"$0\" \"$@\"")
                           << placeProgram(Relay) << arguments,
                       environment);
}

bool tst_DaemonStartup::layOutAsInstalled() const
{
    bool done = m_tree->layOut(QStringLiteral("."), 0, 0, 0755) && m_tree->layOut(QStringLiteral("bin"), 0, 0, 0755)
        && m_tree->layOut(QStringLiteral("settings"), 0, SettingsGroup, 02750)
        && giveFile(m_tree->path(QStringLiteral("settings/settings.ini")), 0, SettingsGroup, 0640)
        && m_tree->layOutKey().isEmpty() && m_tree->layOut(QStringLiteral("run/ormixRelay"), RelayUser, RelayUser, 0700);
    for (const char* level : { "data/0", "data/1", "data/2", "data/3" })
        done = done && m_tree->layOut(QLatin1String(level), 0, LevelGroup, 02770);
    return done;
}

bool tst_DaemonStartup::layOutOlderTree() const
{
    return m_tree->layOut(QStringLiteral("."), 0, 0, 0755) && m_tree->layOut(QStringLiteral("bin"), 0, 0, 0755)
        && m_tree->layOut(QStringLiteral("settings"), RelayUser, SettingsGroup, 02770)
        && m_tree->layOut(QStringLiteral("data"), RelayUser, 0, 0755);
}

// A patch that writes its arguments into "patch.marker" at the root of the tree.
QString tst_DaemonStartup::writePatch(const QString& applicationName) const
{
    const QDir folder(m_tree->path(QStringLiteral("emergecyPatch")));
    if (!folder.mkpath(QStringLiteral(".")))
        return QString();
    QFile::setPermissions(folder.path(), QFile::Permissions(0x7550));
    QFile patch(folder.filePath(applicationName));
    if (!patch.open(QIODevice::WriteOnly))
        return QString();
    patch.write("#!/bin/sh\necho \"ran:$*\" > '" + QFile::encodeName(m_tree->path(QStringLiteral("patch.marker"))) + "'\n");
    patch.close();
    patch.setPermissions(QFile::Permissions(0x7550));
    return patch.fileName();
}

void tst_DaemonStartup::verbsAndTypes_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QStringList>("units");

    const QStringList none;
    const QStringList relayUnit { QStringLiteral("ormixRelay.service") };
    QTest::newRow("help") << Relay.name << QString() << QStringList { "help" } << 0 << HelpText << none;
    QTest::newRow("help remove prints help") << Relay.name << QString() << QStringList { "help", "remove" } << 0 << HelpText << none;
    QTest::newRow("--INSTALL installs") << Relay.name << QString() << QStringList { "--INSTALL" } << 0 << AccountMade + Installed << relayUnit;
    QTest::newRow("Install installs") << Relay.name << QString() << QStringList { "Install" } << 0 << AccountMade + Installed << relayUnit;
    QTest::newRow("-i-n-s-t-a-l-l installs") << Relay.name << QString() << QStringList { "-i-n-s-t-a-l-l" } << 0 << AccountMade + Installed << relayUnit;
    QTest::newRow("/install is passed over") << Relay.name << QString() << QStringList { "/install" } << 8 << QByteArray() << none;
    QTest::newRow("guard in any letter case with a tail")
        << Guard.name << QStringLiteral("OrMiXgUaRd.old") << QStringList { "install" } << 0 << Installed
        << QStringList { QStringLiteral("ormixGuard.service") };
    QTest::newRow("copy named foo") << Relay.name << QStringLiteral("foo") << QStringList() << 3 << TypeError << none;
    QTest::newRow("copy named foo, dev") << Relay.name << QStringLiteral("foo") << QStringList { "dev" } << 3 << TypeError << none;
    QTest::newRow("copy named foo, install") << Relay.name << QStringLiteral("foo") << QStringList { "install" } << 3 << TypeError << none;
    QTest::newRow("copy named foo, remove") << Guard.name << QStringLiteral("foo") << QStringList { "remove" } << 3 << TypeError << none;
    QTest::newRow("relay outside a service") << Relay.name << QString() << QStringList() << 8 << QByteArray() << none;
    QTest::newRow("guard outside a service") << Guard.name << QString() << QStringList() << 8 << QByteArray() << none;
    QTest::newRow("/dev keeps service mode") << Relay.name << QString() << QStringList { "/dev" } << 8 << QByteArray() << none;
}

void tst_DaemonStartup::verbsAndTypes()
{
    QFETCH(QString, program);
    QFETCH(QString, fileName);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    QFETCH(QStringList, units);

    const QString path = placeProgram(programNamed(program), fileName);
    QVERIFY(!path.isEmpty());
    const Finished run = runToEnd(path, arguments, environment());
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.output, output);
    QCOMPARE(unitFiles(), units);
    if (exitCode == 8) {
        // And how to run it in a console instead.
        QVERIFY(logText(QFileInfo(path).fileName()).contains(
            QStringLiteral("Служба '%1' запущена как обычное приложение. Для работы в консоли: %2 dev").arg(program, path)));
    }
}

void tst_DaemonStartup::installTwiceRemoveTwice_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("displayName");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QByteArray>("firstOutput");
    QTest::addColumn<QString>("confinement"); // the lines that differ between the two

    QTest::newRow("ormixRelay") << Relay.name << QStringLiteral("ormixRelay - Транспортная служба Ormix-Z v3")
                                << QStringLiteral("Обеспечивает передачу данных между абонентами в сети на базе "
                                                  "программного обеспечения Ormix-Z v3")
                                << AccountMade + Installed
                                << QStringLiteral("User=ormixrelay\nUMask=0007\nCapabilityBoundingSet=\nNoNewPrivileges=yes\n"
                                                  "ProtectSystem=strict\nReadWritePaths=\"%1\"\nProtectHome=yes\nPrivateTmp=yes\n"
                                                  "DevicePolicy=closed\nDeviceAllow=char-ttyS rw\nDeviceAllow=char-ttyUSB rw\n"
                                                  "DeviceAllow=char-ttyACM rw\n%2");
    QTest::newRow("ormixGuard") << Guard.name << QStringLiteral("ormixGuard - Служба безопасности Ormix-Z v3")
                                << QStringLiteral("Обеспечивает работоспособность интерфейса программного обеспечения "
                                                  "Ormix-Z v3 в условиях работы под СЗИ")
                                << Installed
                                << QStringLiteral("UMask=0007\nCapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_DAC_OVERRIDE "
                                                  "CAP_DAC_READ_SEARCH CAP_CHOWN CAP_FOWNER\nProtectSystem=strict\n"
                                                  "ReadWritePaths=\"%1\"\nProtectHome=yes\nPrivateTmp=yes\nPrivateDevices=yes\n%2"
                                                  "IPAddressAllow=localhost\nIPAddressDeny=any\n");
}

void tst_DaemonStartup::installTwiceRemoveTwice()
{
    QFETCH(QString, program);
    QFETCH(QString, displayName);
    QFETCH(QString, description);
    QFETCH(QByteArray, firstOutput);
    QFETCH(QString, confinement);
    REQUIRE_ROOT(RootMissing, RootSkipped);

    const QString path = placeProgram(programNamed(program));
    QVERIFY(!path.isEmpty());
    const QProcessEnvironment env = environment();

    Finished run = runToEnd(path, { "install" }, env);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.output, firstOutput);
    const QString common = QStringLiteral("ProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\n"
                                          "ProtectControlGroups=yes\nProtectClock=yes\nProtectHostname=yes\nProtectProc=invisible\n"
                                          "PrivateMounts=yes\nRestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n");
    const QString tail = QStringLiteral("RestrictNamespaces=yes\nRestrictRealtime=yes\nRestrictSUIDSGID=yes\nLockPersonality=yes\n"
                                        "SystemCallFilter=@system-service\nSystemCallArchitectures=native\n");
    const QString expected = QStringLiteral("[Unit]\n# ") + description + QStringLiteral("\nDescription=") + displayName
                             + QStringLiteral("\n\n[Service]\nType=notify\nExecStart=\"") + path
                             + QStringLiteral("\"\nKillMode=process\nRestart=no\n") + confinement.arg(m_tree->root(), common) + tail
                             + QStringLiteral("\n[Install]\nWantedBy=multi-user.target\n");
    QCOMPARE(unitText(program), expected);
    QFile unit(QDir(unitDir()).filePath(program + QStringLiteral(".service")));
    QVERIFY(!(unit.permissions() & (QFile::WriteGroup | QFile::WriteOther)));

    run = runToEnd(path, { "install" }, env);
    QCOMPARE(run.exitCode, 5);
    QCOMPARE(run.output, QStringLiteral("Can not install service. The unit %1/%2.service exists already, for %3 (this program)\n")
                             .arg(unitDir(), program, path)
                             .toUtf8());

    run = runToEnd(path, { "remove", "help" }, env);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.output, Removed);
    QVERIFY(unitFiles().isEmpty());

    run = runToEnd(path, { "remove" }, env);
    QCOMPARE(run.exitCode, 6);
    QCOMPARE(run.output, QStringLiteral("Can not remove service. There is no unit %1/%2.service: No such file or directory\n")
                             .arg(unitDir(), program)
                             .toUtf8());
}

void tst_DaemonStartup::serviceManagerFailures_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<bool>("unitDirMissing");
    QTest::addColumn<bool>("unitIsFolder");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // %1: the unit folder

    QTest::newRow("install without unit folder")
        << "install" << true << false << 4 << "Can not install service. The unit folder %1 cannot be changed: No such file or directory\n";
    QTest::newRow("remove without unit folder")
        << "remove" << true << false << 4 << "Can not remove service. The unit folder %1 cannot be changed: No such file or directory\n";
    QTest::newRow("install over a folder, before any account is made")
        << "install" << false << true << 5 << "Can not install service. %1/ormixRelay.service exists already and names no program\n";
    QTest::newRow("remove of what cannot be deleted")
        << "remove" << false << true << 7 << "Can not remove service. The unit %1/ormixRelay.service could not be deleted: Is a directory\n";
}

void tst_DaemonStartup::serviceManagerFailures()
{
    QFETCH(QString, verb);
    QFETCH(bool, unitDirMissing);
    QFETCH(bool, unitIsFolder);
    QFETCH(int, exitCode);
    QFETCH(QString, output);

    QProcessEnvironment env = environment();
    const QString folder = unitDirMissing ? m_tree->path(QStringLiteral("no such folder")) : unitDir();
    env.insert(QStringLiteral("ORMIX_UNIT_DIR"), folder);
    if (unitIsFolder)
        QVERIFY(QDir(unitDir()).mkpath(QStringLiteral("ormixRelay.service/kept")));
    const Finished run = runToEnd(placeProgram(Relay), { verb }, env);
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(QString::fromUtf8(run.output), output.arg(folder));
    QVERIFY(entryOf(etcCopy() + QStringLiteral("/passwd"), RelayAccount).isEmpty());
}

void tst_DaemonStartup::installNeedsAdminRights_data()
{
    QTest::addColumn<QString>("verb");
    QTest::newRow("install") << "install";
    QTest::newRow("remove") << "remove";
}

void tst_DaemonStartup::installNeedsAdminRights()
{
    QFETCH(QString, verb);
    REQUIRE_ROOT(RootMissing, RootSkipped);
    const QString path = placeProgram(Relay);
    QVERIFY(QFile::setPermissions(m_tree->root(), QFile::Permissions(0x7755)));
    QVERIFY(QFile::setPermissions(m_tree->binDir(), QFile::Permissions(0x7755)));

    const Finished run = runToEnd(QStringLiteral("setpriv"),
                                  { "--reuid=nobody", "--regid=nogroup", "--clear-groups", path, verb }, environment());
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.output, QByteArray("You must have admin rights\n"));
    QVERIFY(unitFiles().isEmpty());
}

// The account is made once, a system account without login, in the serial lines'
// group. It gets its own folder of run/ for its single-instance lock and nothing
// else of the tree: the settings and data folders stay root's. The IPC key is laid out,
// root's, in the settings folder's group.
void tst_DaemonStartup::installGivesTheRelayItsAccount()
{
    REQUIRE_ROOT(RootMissing, RootSkipped);
    const QString path = placeProgram(Relay);
    QVERIFY(QDir(m_tree->root()).mkpath(QStringLiteral("data/0")));
    QVERIFY(QDir(m_tree->path(QStringLiteral("run"))).removeRecursively());
    QVERIFY(m_tree->layOut(QStringLiteral("settings"), 0, SettingsGroup, 02750));
    // The machine's own line of the account, if it has one, stays as it was: install
    // worked on the copy. Other lines are other programs' to change meanwhile.
    const QByteArray machineAccount = entryOf(QStringLiteral("/etc/passwd"), RelayAccount);
    QCOMPARE(runToEnd(path, { "install" }, environment()).output, AccountMade + Installed);

    const QList<QByteArray> account = entryOf(etcCopy() + QStringLiteral("/passwd"), RelayAccount).split(':');
    QCOMPARE(account.size(), 7);
    QVERIFY2(account.at(2).toUInt() < 1000, account.at(2).constData());
    QCOMPARE(account.at(6), QByteArray("/usr/sbin/nologin"));
    QCOMPARE(entryOf(QStringLiteral("/etc/passwd"), RelayAccount), machineAccount);
    const QByteArray dialout = entryOf(etcCopy() + QStringLiteral("/group"), "dialout");
    if (!dialout.isEmpty())
        QVERIFY2(dialout.split(':').value(3).split(',').contains(RelayAccount), dialout.constData());
    const uid_t relay = account.at(2).toUInt();
    for (const char* rootsOwn : { "settings", "data", "data/0", "run" })
        QCOMPARE(statOf(m_tree->path(QLatin1String(rootsOwn))).st_uid, uid_t(0));
    QCOMPARE(statOf(m_tree->path(QStringLiteral("run"))).st_mode & 07777, mode_t(0755));
    const struct stat own = statOf(m_tree->path(QStringLiteral("run/ormixRelay")));
    QCOMPARE(own.st_uid, relay);
    QCOMPARE(own.st_mode & 07777, mode_t(0700));
    const struct stat key = statOf(m_tree->path(QStringLiteral("settings/ipc.key")));
    QVERIFY(S_ISREG(key.st_mode));
    QCOMPARE(key.st_uid, uid_t(0));
    QCOMPARE(key.st_gid, gid_t(SettingsGroup));
    QCOMPARE(key.st_mode & 07777, mode_t(0640));
    QVERIFY(unitText(Relay.name).contains(QStringLiteral("\nUser=ormixrelay\n")));

    QVERIFY(QFile::remove(QDir(unitDir()).filePath(QStringLiteral("ormixRelay.service"))));
    QCOMPARE(runToEnd(path, { "install" }, environment()).output, Installed);
}

// A unit of the name that another tree installed: the install says which program it
// runs and changes nothing, neither an account nor a folder nor a key.
void tst_DaemonStartup::installBesideAnotherTreesUnitChangesNothing()
{
    REQUIRE_ROOT(RootMissing, RootSkipped);
    const QString path = placeProgram(Relay);
    const QString otherProgram = QStringLiteral("/opt/ormix-%1/bin/ormixRelay").arg(::getpid());
    QFile unit(QDir(unitDir()).filePath(QStringLiteral("ormixRelay.service")));
    QVERIFY(unit.open(QIODevice::WriteOnly));
    unit.write("[Unit]\nDescription=ormixRelay\n\n[Service]\nType=notify\nExecStart=\"" + QFile::encodeName(otherProgram)
               + "\"\nUser=ormixrelay\n");
    unit.close();
    const QByteArray unitBefore = fileContent(unit.fileName());
    const QStringList settingsBefore = QDir(m_tree->path(QStringLiteral("settings"))).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    const QByteArray accountsBefore = fileContent(etcCopy() + QStringLiteral("/passwd"));

    const Finished run = runToEnd(path, { "install" }, environment());
    QCOMPARE(run.exitCode, 5);
    QCOMPARE(QString::fromUtf8(run.output),
             QStringLiteral("Can not install service. The unit %1 exists already, for %2\n").arg(unit.fileName(), otherProgram));
    QCOMPARE(fileContent(unit.fileName()), unitBefore);
    QCOMPARE(fileContent(etcCopy() + QStringLiteral("/passwd")), accountsBefore);
    QCOMPARE(QDir(m_tree->path(QStringLiteral("settings"))).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot), settingsBefore);
    QVERIFY(!QFileInfo::exists(m_tree->path(QStringLiteral("run/ormixRelay"))));
    for (const char* rootsOwn : { "settings", "data" })
        QCOMPARE(statOf(m_tree->path(QLatin1String(rootsOwn))).st_uid, uid_t(0));
}

void tst_DaemonStartup::unitsKeepTheirExposure_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<double>("exposure");
    QTest::newRow("ormixRelay") << Relay.name << RelayExposure;
    QTest::newRow("ormixGuard") << Guard.name << GuardExposure;
}

// What the service manager itself makes of the written unit: it loads, and the
// exposure it finds stays within the daemon's bound.
void tst_DaemonStartup::unitsKeepTheirExposure()
{
    QFETCH(QString, program);
    QFETCH(double, exposure);
    REQUIRE_ROOT(RootMissing, RootSkipped);
    if (QStandardPaths::findExecutable(QStringLiteral("systemd-analyze")).isEmpty())
        QSKIP("systemd-analyze is missing (Debian package systemd): the units cannot be measured here.");

    QCOMPARE(runToEnd(placeProgram(programNamed(program)), { "install" }, environment()).exitCode, 0);
    const QString unit = QDir(unitDir()).filePath(program + QStringLiteral(".service"));
    QProcess analyze;
    analyze.setProcessChannelMode(QProcess::MergedChannels);
    analyze.start(QStringLiteral("systemd-analyze"), { QStringLiteral("verify"), unit });
    QVERIFY(analyze.waitForFinished(WaitMs));
    QVERIFY2(analyze.exitCode() == 0, analyze.readAll().constData());
    analyze.start(QStringLiteral("systemd-analyze"), { QStringLiteral("security"), QStringLiteral("--offline=true"), unit });
    QVERIFY(analyze.waitForFinished(WaitMs));
    const QString report = QString::fromUtf8(analyze.readAll());
    const QRegularExpressionMatch found = QRegularExpression(QStringLiteral("Overall exposure level for \\S+: ([0-9.]+)")).match(report);
    QVERIFY2(found.hasMatch(), qPrintable(report));
    QVERIFY2(found.captured(1).toDouble() <= exposure, qPrintable(report));
}

void tst_DaemonStartup::emergencyPatchRunsInstead_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no arguments") << QStringList();
    QTest::newRow("install") << QStringList { "install" };
    QTest::newRow("dev") << QStringList { "dev" };
    QTest::newRow("help") << QStringList { "help" };
}

void tst_DaemonStartup::emergencyPatchRunsInstead()
{
    QFETCH(QStringList, arguments);

    const QString path = placeProgram(Relay);
    QVERIFY(!writePatch(Relay.name).isEmpty());
    const Finished run = runToEnd(path, arguments, environment());
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.output, QByteArray());
    QVERIFY(unitFiles().isEmpty());
    QFile marker(m_tree->path(QStringLiteral("patch.marker")));
    QTRY_VERIFY_WITH_TIMEOUT(marker.size() > 0, WaitMs);
    QVERIFY(marker.open(QIODevice::ReadOnly));
    QCOMPARE(marker.readAll(), QByteArray("ran:\n"));
    QVERIFY(logText(Relay.name).contains(QStringLiteral("Запуск экстренного патча вместо себя")));
    QVERIFY(!logText(Relay.name).contains(Relay.startedLine));
}

void tst_DaemonStartup::unsafeEmergencyPatchIsRefused_data()
{
    QTest::addColumn<QString>("unsafe");
    QTest::addColumn<QString>("reason");

    QTest::newRow("group-writable patch") << "group-writable patch" << "файл доступен для записи группе или остальным";
    QTest::newRow("world-writable patch") << "world-writable patch" << "файл доступен для записи группе или остальным";
    QTest::newRow("group-writable folder") << "group-writable folder" << "каталог доступен для записи группе или остальным";
    QTest::newRow("patch owned by nobody") << "patch owned by nobody" << "владелец файла не root и не пользователь службы";
    QTest::newRow("symbolic link") << "symbolic link" << "это не обычный исполняемый файл";
    QTest::newRow("not executable") << "not executable" << "это не обычный исполняемый файл";
}

void tst_DaemonStartup::unsafeEmergencyPatchIsRefused()
{
    QFETCH(QString, unsafe);
    QFETCH(QString, reason);

    const QString path = placeProgram(Relay);
    const QString patch = writePatch(Relay.name);
    QVERIFY(!patch.isEmpty());
    const QString folder = QFileInfo(patch).absolutePath();
    if (unsafe == QLatin1String("group-writable patch")) {
        QVERIFY(QFile::setPermissions(patch, QFile::Permissions(0x7770)));
    } else if (unsafe == QLatin1String("world-writable patch")) {
        QVERIFY(QFile::setPermissions(patch, QFile::Permissions(0x7552)));
    } else if (unsafe == QLatin1String("group-writable folder")) {
        QVERIFY(QFile::setPermissions(folder, QFile::Permissions(0x7770)));
    } else if (unsafe == QLatin1String("patch owned by nobody")) {
        REQUIRE_ROOT(RootMissing, RootSkipped);
        QVERIFY(::chown(QFile::encodeName(patch).constData(), 65534, 65534) == 0);
    } else if (unsafe == QLatin1String("symbolic link")) {
        QVERIFY(QFile::rename(patch, patch + QStringLiteral(".real")));
        QVERIFY(QFile::link(patch + QStringLiteral(".real"), patch));
    } else {
        QVERIFY(QFile::setPermissions(patch, QFile::Permissions(0x6440)));
    }

    QProcess* daemon = startDaemon(path, { "dev" }, environment());
    QVERIFY(daemon);
    QTRY_VERIFY_WITH_TIMEOUT(logText(Relay.name).contains(Relay.startedLine), WaitMs);
    QVERIFY(logText(Relay.name).contains(reason));
    QVERIFY(!QFile::exists(m_tree->path(QStringLiteral("patch.marker"))));
    QCOMPARE(exitCodeAfterSignal(daemon, SIGINT), 0);
}

void tst_DaemonStartup::programInPatchFolderRunsItself()
{
    QVERIFY(QDir(m_tree->root()).mkpath(QStringLiteral("emergecyPatch")));
    const QString path = m_tree->path(QStringLiteral("emergecyPatch/ormixRelay"));
    QVERIFY(QFile::copy(Relay.builtPath, path));
    const Finished run = runToEnd(path, { "help" }, environment());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.output, HelpText);
}

// A console run is guarded as a service is: two instances would work on one tree.
void tst_DaemonStartup::twoDevelopmentInstancesRun()
{
    const QString path = placeProgram(Relay);
    QProcess* first = startDaemon(path, { "dev" }, environment());
    QVERIFY(first);
    const quint16 port = quint16(m_tree->readSetting(QStringLiteral("Ports/transportIpc")).toInt());
    QTRY_VERIFY_WITH_TIMEOUT(isListening(port), WaitMs);
    QProcess* second = startDaemon(path, { "DEV" }, environment());
    QVERIFY(second);
    QVERIFY(second->waitForFinished(WaitMs));
    QCOMPARE(second->exitCode(), 64);
    QCOMPARE(logText(Relay.name).count(Relay.startedLine), 1);
    QCOMPARE(exitCodeAfterSignal(first, SIGINT), 0);
    QCOMPARE(logText(Relay.name).count(Relay.stoppedLine), 1);
}

void tst_DaemonStartup::oneOfSimultaneousStartsRuns_data()
{
    QTest::addColumn<bool>("service");
    QTest::addColumn<QString>("tree");
    QTest::addColumn<bool>("asRelay"); // as the relay's account, else as root

    for (const bool service : { true, false }) {
        const char* mode = service ? "service" : "dev";
        QTest::addRow("%s, root, installed", mode) << service << "installed" << false;
        QTest::addRow("%s, relay's account, installed", mode) << service << "installed" << true;
        QTest::addRow("%s, root, removed", mode) << service << "removed" << false;
        QTest::addRow("%s, root, folder of a gone account", mode) << service << "gone account" << false;
        QTest::addRow("%s, root, no folder yet", mode) << service << "no folder" << false;
    }
}

// Three starts at the same instant, then two, the first round's instance stopped and
// the second's killed: exactly one runs, the others end with 64 before they load
// anything. Without the folder each round starts on a tree that has none, and the first
// start finds none but makes it last, after the others (a lock they do not share fails
// the first round).
void tst_DaemonStartup::oneOfSimultaneousStartsRuns()
{
    QFETCH(bool, service);
    QFETCH(QString, tree);
    QFETCH(bool, asRelay);
    REQUIRE_ROOT(RootMissing, RootSkipped);
    QVERIFY(layOutAsInstalled());
    const QString path = placeProgram(Relay);
    const QString folder = m_tree->path(QStringLiteral("run/ormixRelay"));
    if (tree == QLatin1String("no folder")) {
        QVERIFY(QDir(folder).removeRecursively());
    } else if (tree == QLatin1String("gone account")) {
        QVERIFY(m_tree->layOut(QStringLiteral("run/ormixRelay"), GoneUser, GoneUser, 0700));
        QVERIFY(QFile(m_tree->path(QStringLiteral("run/ormixRelay/instance.lock"))).open(QIODevice::WriteOnly));
        QVERIFY(giveFile(m_tree->path(QStringLiteral("run/ormixRelay/instance.lock")), GoneUser, GoneUser, 0600));
    } else {
        // The account exists with the number the test runs it as.
        for (const char* file : { "passwd", "group" }) {
            QFile entries(etcCopy() + QLatin1Char('/') + QLatin1String(file));
            QVERIFY(entries.open(QIODevice::Append));
            entries.write(file == QByteArray("passwd") ? "\normixrelay:x:4244:4244::/nonexistent:/usr/sbin/nologin\n"
                                                      : "\normixrelay:x:4244:\n");
        }
        QCOMPARE(runToEnd(path, { "install" }, environment()).exitCode, 0);
        QCOMPARE(statOf(m_tree->path(QStringLiteral("run/ormixRelay"))).st_uid, uid_t(RelayUser));
        if (tree == QLatin1String("removed")) {
            QCOMPARE(runToEnd(path, { "remove" }, environment()).exitCode, 0);
            QCOMPARE(statOf(m_tree->path(QStringLiteral("run/ormixRelay"))).st_uid, uid_t(0));
        }
    }
    CNotifySocket manager(notifyPath());
    QVERIFY(manager.isBound());
    QVERIFY(giveFile(notifyPath(), 0, 0, 0777));
    const QProcessEnvironment env = service ? serviceEnvironment() : environment();
    const QStringList arguments = service ? QStringList() : QStringList { QStringLiteral("dev") };
    const quint16 port = quint16(m_tree->readSetting(QStringLiteral("Ports/transportIpc")).toInt());
    // Each start spins until the file "go" appears, then becomes the relay.
    const QString go = m_tree->path(QStringLiteral("go"));
    const QString first = m_tree->path(QStringLiteral("go first"));
    const QString atGo = QStringLiteral("until [ -e \"$0\" ]; do :; done; umask 0007; exec \"$@\"");

    // Without the folder the first start is released alone and, once it has found none,
    // the others: it makes the folder only after one of them has.
    const bool noFolder = tree == QLatin1String("no folder");
    const QString mark = m_tree->path(QStringLiteral("looked"));
    QProcessEnvironment lastToMake = env;
    lastToMake.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(SLOW_FOLDER_SHIM));
    lastToMake.insert(QStringLiteral("SLOW_FOLDER_MARK"), mark);
    if (noFolder && UnderAddressSanitizer)
        QSKIP("needs a build without a sanitizer to preload into");

    const int Rounds = 2;
    for (int round = 0; round < Rounds; ++round) {
        if (noFolder)
            QVERIFY(QDir(folder).removeRecursively());
        const int starts = 3 - round;
        QList<QProcess*> started;
        for (int i = 0; i < starts; ++i) {
            QProcess* start = asRelay ? startDaemon(QStringLiteral("setpriv"),
                                                    setprivArguments(RelayUser, { SettingsGroup, LevelGroup })
                                                        << QStringLiteral("sh") << QStringLiteral("-c") << atGo << go << path << arguments,
                                                    env)
                                      : startDaemon(QStringLiteral("sh"), QStringList { QStringLiteral("-c"), atGo, noFolder && i == 0 ? first : go, path } + arguments,
                                                    noFolder && i == 0 ? lastToMake : env);
            QVERIFY(start);
            started << start;
        }
        if (noFolder) {
            QVERIFY(QFile(first).open(QIODevice::WriteOnly));
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(mark), WaitMs);
            QVERIFY(QFile::remove(first) && QFile::remove(mark));
        }
        QVERIFY(QFile(go).open(QIODevice::WriteOnly));
        const auto finished = [&started] {
            return int(std::count_if(started.cbegin(), started.cend(), [](QProcess* p) { return p->state() == QProcess::NotRunning; }));
        };
        QTRY_COMPARE_WITH_TIMEOUT(finished(), starts - 1, WaitMs);
        QVERIFY(QFile::remove(go));
        QProcess* running = nullptr;
        for (QProcess* start : qAsConst(started)) {
            if (start->state() != QProcess::NotRunning)
                running = start;
            else
                QVERIFY2(start->exitStatus() == QProcess::NormalExit && start->exitCode() == 64,
                         qPrintable(QStringLiteral("round %1: exit code %2").arg(round).arg(start->exitCode())));
        }
        QVERIFY(running);
        if (service)
            QCOMPARE(manager.receive(WaitMs), QByteArray("READY=1"));
        else
            QTRY_VERIFY_WITH_TIMEOUT(isListening(port), WaitMs);
        QCOMPARE(running->state(), QProcess::Running);
        QCOMPARE(logText(Relay.name).count(Relay.startedLine), round + 1);
        if (round % 2 == 0) {
            QCOMPARE(exitCodeAfterSignal(running, SIGTERM), 0);
            if (service)
                QCOMPARE(manager.receive(WaitMs), QByteArray("STOPPING=1"));
        } else {
            running->kill();
            QVERIFY(running->waitForFinished(WaitMs));
        }
    }
}

void tst_DaemonStartup::serviceReportsAndGuard_data()
{
    addDaemonRows();
}

void tst_DaemonStartup::serviceReportsAndGuard()
{
    QFETCH(QString, program);
    const Program& daemonProgram = programNamed(program);

    CNotifySocket manager(notifyPath());
    QVERIFY(manager.isBound());
    const QProcessEnvironment env = serviceEnvironment();
    const QString path = placeProgram(daemonProgram);
    QProcess* daemon = startDaemon(path, QStringList(), env);
    QVERIFY(daemon);

    QCOMPARE(manager.receive(), QByteArray("READY=1"));
    QVERIFY(logText(program).contains(daemonProgram.startedLine));

    const Finished second = runToEnd(path, QStringList(), env);
    QCOMPARE(second.exitCode, 64);

    QCOMPARE(exitCodeAfterSignal(daemon, SIGTERM), 0);
    QCOMPARE(manager.receive(), QByteArray("STOPPING=1"));
    QCOMPARE(logText(program).count(daemonProgram.stoppedLine), 1);
    QCOMPARE(manager.receive(200), QByteArray());
}

void tst_DaemonStartup::killedInstanceDoesNotBlockNextStart()
{
    CNotifySocket manager(notifyPath());
    QVERIFY(manager.isBound());
    const QProcessEnvironment env = serviceEnvironment();
    const QString path = placeProgram(Relay);

    QProcess* killed = startDaemon(path, QStringList(), env);
    QVERIFY(killed);
    QCOMPARE(manager.receive(), QByteArray("READY=1"));
    killed->kill();
    QVERIFY(killed->waitForFinished(WaitMs));

    QProcess* next = startDaemon(path, QStringList(), env);
    QVERIFY(next);
    QCOMPARE(manager.receive(), QByteArray("READY=1"));
    QCOMPARE(exitCodeAfterSignal(next, SIGTERM), 0);
    QCOMPARE(manager.receive(), QByteArray("STOPPING=1"));
}

void tst_DaemonStartup::consoleSignals_data()
{
    QTest::addColumn<int>("ignored");
    QTest::addColumn<int>("stopping");

    QTest::newRow("Ctrl+C") << 0 << int(SIGINT);
    QTest::newRow("terminate") << 0 << int(SIGTERM);
    QTest::newRow("Ctrl+\\ is ignored") << int(SIGQUIT) << int(SIGINT);
    QTest::newRow("hang-up is ignored") << int(SIGHUP) << int(SIGINT);
}

void tst_DaemonStartup::consoleSignals()
{
    QFETCH(int, ignored);
    QFETCH(int, stopping);

    QProcess* daemon = startDaemon(placeProgram(Relay), { "dev" }, environment());
    QVERIFY(daemon);
    QTRY_VERIFY_WITH_TIMEOUT(logText(Relay.name).contains(Relay.startedLine), WaitMs);
    if (ignored) {
        QVERIFY(::kill(pid_t(daemon->processId()), ignored) == 0);
        QVERIFY(!daemon->waitForFinished(300));
    }
    QCOMPARE(exitCodeAfterSignal(daemon, stopping), 0);
    QCOMPARE(logText(Relay.name).count(Relay.stoppedLine), 1);
}

void tst_DaemonStartup::signalsWhileStartingAreHeld_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<bool>("stops");

    QTest::newRow("terminate") << int(SIGTERM) << true;
    QTest::newRow("Ctrl+C") << int(SIGINT) << true;
    QTest::newRow("hang-up") << int(SIGHUP) << false;
    QTest::newRow("Ctrl+\\") << int(SIGQUIT) << false;
}

void tst_DaemonStartup::signalsWhileStartingAreHeld()
{
    // The signal arrives while the daemon starts, once its guard holds the lock.
    QFETCH(int, number);
    QFETCH(bool, stops);

    CNotifySocket manager(notifyPath());
    QVERIFY(manager.isBound());
    QProcess* daemon = startDaemon(placeProgram(Relay), QStringList(), serviceEnvironment());
    QVERIFY(daemon);
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(daemon->processId()));
    const auto locked = [&descriptors] {
        for (const QString& entry : descriptors.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
            if (QFile::symLinkTarget(descriptors.filePath(entry)).endsWith(QLatin1String("/instance.lock")))
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(locked(), WaitMs);
    QVERIFY(::kill(pid_t(daemon->processId()), number) == 0);

    if (!stops) {
        QCOMPARE(manager.receive(), QByteArray("READY=1"));
        number = SIGTERM;
        QVERIFY(::kill(pid_t(daemon->processId()), number) == 0);
    }
    QVERIFY(daemon->waitForFinished(WaitMs));
    QCOMPARE(daemon->exitStatus(), QProcess::NormalExit);
    QCOMPARE(daemon->exitCode(), 0);
}

void tst_DaemonStartup::threadLeftAtTheStopEndsTheProcessAtOnce_data()
{
    QTest::addColumn<bool>("stuck");

    QTest::newRow("thread that ends") << false;
    QTest::newRow("thread that does not end") << true;
}

// A thread still running at the stop would meet the destructors: the process ends with
// its exit code before any runs, and the log names the thread.
void tst_DaemonStartup::threadLeftAtTheStopEndsTheProcessAtOnce()
{
    QFETCH(bool, stuck);

    const Program probe { Relay.name, QStringLiteral(STUCK_DAEMON_PROBE), QString(), QString() };
    const QStringList arguments = stuck ? QStringList { "dev", "stuck" } : QStringList { "dev" };
    QProcess* daemon = startDaemon(placeProgram(probe), arguments, environment());
    QVERIFY(daemon);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_tree->path(QStringLiteral("bin/started"))), WaitMs);
    QCOMPARE(exitCodeAfterSignal(daemon, SIGTERM), 0);
    QCOMPARE(QFile::exists(m_tree->path(QStringLiteral("bin/destroyed"))), !stuck);
    QCOMPARE(logText(Relay.name).contains(QStringLiteral("Поток не завершился при остановке: probe worker")), stuck);
}

// The relay as its unit runs it: its own account, in the settings folder's group and
// the levels', with the unit's umask and no capability it could ever gain, in a tree laid
// out as install and setup leave it: settings/ and data/ root's, the settings and the
// IPC key root's files of the settings group. It reads the key, writes its log with the
// layout's modes in the level's group, writes nothing in the settings folder, and stops.
void tst_DaemonStartup::relayRunsAsItsAccount()
{
    REQUIRE_ROOT(RootMissing, RootSkipped);
    QVERIFY(layOutAsInstalled());
    m_tree->activate();
    CIpcKey key;
    QCOMPARE(CIpcKey::readOrCreate(&key), QString());
    const QDir settings(m_tree->path(QStringLiteral("settings")));
    for (const QString& name : settings.entryList(QDir::Files)) {
        const QByteArray file = QFile::encodeName(settings.filePath(name));
        QVERIFY(::chown(file.constData(), 0, SettingsGroup) == 0 && ::chmod(file.constData(), 0640) == 0);
    }
    QMap<QString, qint64> before;
    for (const QFileInfo& file : settings.entryInfoList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot))
        before.insert(file.fileName(), qint64(statOf(file.filePath()).st_ino) ^ file.lastModified().toMSecsSinceEpoch());

    QProcess* daemon = startRelayAs({ SettingsGroup, LevelGroup }, { QStringLiteral("dev") }, environment());
    QVERIFY(daemon);
    QTRY_VERIFY_WITH_TIMEOUT(logText(Relay.name).contains(Relay.startedLine), WaitMs);
    const QDir logs(m_tree->path(QStringLiteral("data/0/log")));
    const struct stat log = statOf(logs.path());
    QCOMPARE(log.st_gid, gid_t(LevelGroup));
    QCOMPARE(log.st_mode & 07777, mode_t(02770));
    const QStringList relayLogs = logs.entryList({ Relay.name + QStringLiteral("_*.log") }, QDir::Files);
    QCOMPARE(relayLogs.size(), 1);
    QCOMPARE(statOf(logs.filePath(relayLogs.first())).st_gid, gid_t(LevelGroup));
    QCOMPARE(exitCodeAfterSignal(daemon, SIGINT), 0);
    QMap<QString, qint64> after;
    for (const QFileInfo& file : settings.entryInfoList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot))
        after.insert(file.fileName(), qint64(statOf(file.filePath()).st_ino) ^ file.lastModified().toMSecsSinceEpoch());
    QCOMPARE(after, before);
    const QString text = logText(Relay.name);
    for (const char* failure : { "Не удалось сохранить", "Не удалось изменить права", "Не удалось создать", "не записан",
                                 "Используется встроенный ключ", "не прочитан" })
        QVERIFY2(!text.contains(QString::fromUtf8(failure)), qPrintable(text));
}

// A relay whose account lacks the settings folder's group cannot read its settings:
// one line names the file and the group, and the relay ends, without the tree's key,
// instead of running on defaults (other ports, no abonents) with a line of its own for
// every file after.
void tst_DaemonStartup::relayWithoutTheSettingsGroupSaysSoOnce()
{
    REQUIRE_ROOT(RootMissing, RootSkipped);
    QVERIFY(layOutAsInstalled());
    QVERIFY(m_tree->layOut(QStringLiteral("data/0/log"), 0, LevelGroup, 02770));

    QProcess* daemon = startRelayAs({ LevelGroup }, { QStringLiteral("dev") }, environment());
    QVERIFY(daemon);
    QVERIFY(daemon->waitForFinished(WaitMs));
    QCOMPARE(daemon->exitCode(), 9);
    const QString text = logText(Relay.name);
    const QStringList settingsLines = text.split(QLatin1Char('\n')).filter(QStringLiteral("settings"));
    QCOMPARE(settingsLines.size(), 1);
    QVERIFY2(settingsLines.first().contains(m_tree->path(QStringLiteral("settings/settings.ini")))
                 && settingsLines.first().contains(QStringLiteral("группу %1").arg(SettingsGroup)),
             qPrintable(settingsLines.first()));
    for (const char* followUp : { "не является обычным файлом", "Can not get current secrecy level", "Не удалось создать",
                                  "Используется встроенный ключ", "Permission denied" })
        QVERIFY2(!text.contains(QString::fromUtf8(followUp)), qPrintable(text));
}

void tst_DaemonStartup::relayGuardsItsInstanceInItsOwnFolder_data()
{
    QTest::addColumn<int>("folderOwner"); // -1: no folder
    QTest::addColumn<QString>("refusal"); // %1: the folder; empty: the relay runs

    QTest::newRow("its account's folder") << int(RelayUser) << QString();
    // Made by a run as root.
    QTest::newRow("root's folder") << 0 << "каталог %1 принадлежит не учетной записи демона";
    QTest::newRow("no folder") << -1 << "каталог %1 недоступен: No such file or directory";
}

// The relay as a service of its account keeps its single-instance lock in the folder
// of run/ install gave it. Without one it cannot be guarded and does not start: it says
// why and ends before it loads anything.
void tst_DaemonStartup::relayGuardsItsInstanceInItsOwnFolder()
{
    QFETCH(int, folderOwner);
    QFETCH(QString, refusal);
    REQUIRE_ROOT(RootMissing, RootSkipped);
    QVERIFY(layOutAsInstalled());
    const QString folder = m_tree->path(QStringLiteral("run/ormixRelay"));
    if (folderOwner >= 0)
        QVERIFY(m_tree->layOut(QStringLiteral("run/ormixRelay"), uint(folderOwner), 0, 0700));
    else
        QVERIFY(QDir(folder).removeRecursively());
    CNotifySocket manager(notifyPath());
    QVERIFY(manager.isBound());
    QVERIFY(giveFile(notifyPath(), 0, 0, 0777));
    const QList<uint> groups { SettingsGroup, LevelGroup };
    QProcess* daemon = startRelayAs(groups, {}, serviceEnvironment());
    QVERIFY(daemon);
    if (!refusal.isEmpty()) {
        QVERIFY(daemon->waitForFinished(WaitMs));
        QCOMPARE(daemon->exitCode(), 128);
        const QString text = logText(Relay.name);
        QVERIFY2(text.contains(refusal.arg(folder)), qPrintable(text));
        QVERIFY(!text.contains(Relay.startedLine));
        return;
    }
    QCOMPARE(manager.receive(), QByteArray("READY=1"));
    QProcess* second = startRelayAs(groups, {}, serviceEnvironment());
    QVERIFY(second);
    QVERIFY(second->waitForFinished(WaitMs));
    QCOMPARE(second->exitCode(), 64);
    QVERIFY(QFileInfo(folder + QStringLiteral("/instance.lock")).isFile());
    QCOMPARE(exitCodeAfterSignal(daemon, SIGTERM), 0);
}

// A settings.ini an account planted in the settings folder, in the folder's group as
// the set-group-id folder gives it, with every mode bit, set-uid and set-gid among
// them: the relay's start writes its defaults back as root, and no root-owned set-uid
// or world-writable file comes of it, at its stop either.
void tst_DaemonStartup::plantedSettingsModeIsNotKept()
{
    REQUIRE_ROOT(RootMissing, RootSkipped);
    const QByteArray settings = QFile::encodeName(m_tree->path(QStringLiteral("settings/settings.ini")));
    const gid_t folderGroup = statOf(m_tree->path(QStringLiteral("settings"))).st_gid;
    QVERIFY(::chown(settings.constData(), 65534, folderGroup) == 0 && ::chmod(settings.constData(), 07777) == 0);

    QProcess* daemon = startDaemon(placeProgram(Relay), { "dev" }, environment());
    QVERIFY(daemon);
    QTRY_VERIFY_WITH_TIMEOUT(logText(Relay.name).contains(Relay.startedLine), WaitMs);
    struct stat info = statOf(QFile::decodeName(settings));
    QCOMPARE(info.st_uid, uid_t(0));
    QCOMPARE(info.st_mode & 07777, mode_t(0640));
    QCOMPARE(exitCodeAfterSignal(daemon, SIGINT), 0);
    info = statOf(QFile::decodeName(settings));
    QCOMPARE(info.st_mode & 07777, mode_t(0640));
}

void tst_DaemonStartup::plantedKeyIsRefused_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("plant"); // a shell command run in settings/ as the relay's account
    QTest::addColumn<bool>("flipping"); // the command runs on while the daemon starts and stops
    QTest::addColumn<QString>("reason");

    const QString link = QStringLiteral("на его месте символьная ссылка");
    QTest::newRow("dangling link, guard") << Guard.name << "ln -s \"$SECRET/made\" ipc.key" << false << link;
    QTest::newRow("dangling link, relay") << Relay.name << "ln -s \"$SECRET/made\" ipc.key" << false << link;
    QTest::newRow("link to a file of root's") << Guard.name << "ln -s \"$SECRET/victim\" ipc.key" << false << link;
    QTest::newRow("link flipped between a missing and an existing target")
        << Guard.name
        << "while :; do ln -sfn \"$SECRET/made\" .a && mv -fT .a ipc.key && ln -sfn \"$SECRET/victim\" .b && mv -fT .b ipc.key; done"
        << true << link;
    QTest::newRow("pipe") << Guard.name << "mkfifo ipc.key" << false << QStringLiteral("это не обычный файл");
    QTest::newRow("hard link to another account's file")
        << Guard.name << "ln \"$SHARED/key\" ipc.key" << false
        << QStringLiteral("у файла есть другие имена (жесткие ссылки)");
    for (const Program* program : { &Guard, &Relay })
        QTest::addRow("the account's own file, %s", qPrintable(program->name))
            << program->name << "cp \"$SHARED/key\" ipc.key" << false
            << QStringLiteral("файл принадлежит %1, а не root").arg(RelayUser);
}

// In an older tree the relay's account owned settings/. What it puts at the IPC key's
// name is never followed, waited on, written through or taken as the key by a daemon
// started as root: the name is read through the folder's descriptor, only as root's
// regular file with one link, and a key is made only where the name is free. Without
// a key the daemon does not run: it names the file and says setup must run as root.
void tst_DaemonStartup::plantedKeyIsRefused()
{
    QFETCH(QString, program);
    QFETCH(QString, plant);
    QFETCH(bool, flipping);
    QFETCH(QString, reason);
    REQUIRE_ROOT(RootMissing, RootSkipped);
    QVERIFY(layOutOlderTree());
    // A folder only root may enter, and one the relay's account shares with another.
    QVERIFY(m_tree->layOut(QStringLiteral("secret"), 0, 0, 0700));
    QVERIFY(m_tree->layOut(QStringLiteral("shared"), 0, LevelGroup, 0750));
    const QString victim = m_tree->path(QStringLiteral("secret/victim"));
    const QString shared = m_tree->path(QStringLiteral("shared/key"));
    for (const QString& path : { victim, shared }) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(KeyText) == KeyText.size());
    }
    QVERIFY(giveFile(m_tree->path(QStringLiteral("shared/key")), OtherUser, LevelGroup, 0660));
    const QString command = QStringLiteral("SECRET='%1' SHARED='%2' && cd '%3' && ")
                                .arg(m_tree->path(QStringLiteral("secret")), m_tree->path(QStringLiteral("shared")),
                                     m_tree->path(QStringLiteral("settings")))
        + plant;
    QProcess* planter = nullptr;
    if (flipping) {
        planter = startAsRelay(command, { LevelGroup });
        QVERIFY(planter);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(m_tree->path(QStringLiteral("settings/ipc.key"))).isSymLink(), WaitMs);
    } else {
        QVERIFY(runAsRelay(command, { LevelGroup }));
    }

    const Program& daemonProgram = programNamed(program);
    QProcess* daemon = startDaemon(placeProgram(daemonProgram), { "dev" }, environment());
    QVERIFY(daemon);
    QVERIFY(daemon->waitForFinished(WaitMs));
    if (planter) {
        planter->kill();
        QVERIFY(planter->waitForFinished(WaitMs));
    }
    QCOMPARE(daemon->exitStatus(), QProcess::NormalExit);
    QCOMPARE(daemon->exitCode(), 9);
    QVERIFY(!QFileInfo::exists(m_tree->path(QStringLiteral("secret/made"))));
    QCOMPARE(fileContent(victim), KeyText);
    QCOMPARE(fileContent(shared), KeyText);
    const struct stat sharedKey = statOf(shared);
    QCOMPARE(sharedKey.st_uid, uid_t(OtherUser));
    QCOMPARE(sharedKey.st_mode & 07777, mode_t(0660));
    QStringList left = QDir(m_tree->path(QStringLiteral("settings"))).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    left.removeAll(QStringLiteral(".a"));
    left.removeAll(QStringLiteral(".b"));
    QCOMPARE(left, QStringList({ "ipc.key", "settings.ini" }));
    const QString text = logText(program);
    QVERIFY2(text.contains(QStringLiteral("Не удалось прочитать ключ локального IPC из файла %1: %2. Запустите "
                                          "ormixClient setup от имени root")
                               .arg(m_tree->path(QStringLiteral("settings/ipc.key")), reason)),
             qPrintable(text));
}

// In an older tree the relay's account owned data/. Played by the account there, it
// swaps each folder made in data/ for a link to a file of root's the moment it
// appears, before the maker's next step: the guard started as a service makes nothing
// there to chmod or rename by name (as a local server's temporary folder would be); its
// single-instance lock lives in the guard's own folder of root's run/, and a second
// start meets it.
void tst_DaemonStartup::singleInstanceSocketIsNotMadeWhereOthersWrite()
{
    REQUIRE_ROOT(RootMissing, RootSkipped);
    QVERIFY(layOutOlderTree());
    for (const char* level : { "data/0", "data/1", "data/2", "data/3" })
        QVERIFY(m_tree->layOut(QLatin1String(level), 0, LevelGroup, 02770));
    const QString victim = m_tree->path(QStringLiteral("victim"));
    QVERIFY(QFile(victim).open(QIODevice::WriteOnly));
    QVERIFY(giveFile(m_tree->path(QStringLiteral("victim")), 0, 0, 0640));
    // The attacker runs on the guard's processor and before it, so that it acts between
    // two steps of the guard: its own processor from the test's allowed set.
    cpu_set_t allowed;
    QVERIFY(::sched_getaffinity(0, sizeof(allowed), &allowed) == 0);
    int processor = 0;
    while (!CPU_ISSET(processor, &allowed))
        ++processor;
    const QString onProcessor = QString::number(processor);

    const int Starts = 4;
    for (int start = 0; start < Starts; ++start) {
        QProcess* attacker = startDaemon(QStringLiteral("nice"),
                                         QStringList { QStringLiteral("-n"), QStringLiteral("-20"), QStringLiteral("taskset"),
                                                       QStringLiteral("-c"), onProcessor, QStringLiteral("setpriv") }
                                             + setprivArguments(RelayUser, {})
                                             + QStringList { QStringLiteral(FOLDER_SWAP_PROBE), m_tree->path(QStringLiteral("data")),
                                                             victim, QString::number(WaitMs / 1000) },
                                         environment());
        QVERIFY(attacker);
        QTRY_VERIFY_WITH_TIMEOUT(attacker->canReadLine(), WaitMs);
        QCOMPARE(attacker->readLine(), QByteArray("ready\n"));

        CNotifySocket manager(notifyPath());
        QVERIFY(manager.isBound());
        QProcess* daemon = startDaemon(QStringLiteral("nice"),
                                       { QStringLiteral("-n"), QStringLiteral("19"), QStringLiteral("taskset"), QStringLiteral("-c"),
                                         onProcessor, placeProgram(Guard) },
                                       serviceEnvironment());
        QVERIFY(daemon);
        QCOMPARE(manager.receive(), QByteArray("READY=1"));
        QCOMPARE(runToEnd(placeProgram(Guard), QStringList(), serviceEnvironment()).exitCode, 64);
        QCOMPARE(exitCodeAfterSignal(daemon, SIGTERM), 0);
        attacker->kill();
        QVERIFY(attacker->waitForFinished(WaitMs));
        QVERIFY(QFile::remove(notifyPath()));
        QCOMPARE(statOf(victim).st_mode & 07777, mode_t(0640));
    }
    const struct stat own = statOf(m_tree->path(QStringLiteral("run/ormixGuard")));
    QCOMPARE(own.st_uid, uid_t(0));
    QCOMPARE(own.st_mode & 07777, mode_t(0700));
    QVERIFY(!QFileInfo::exists(m_tree->path(QStringLiteral("data/ormixGuard"))));
}

void tst_DaemonStartup::stopChangesNoModeOfAPlantedFile_data()
{
    addDaemonRows();
}

// In an older tree the relay's account owned settings/. While a daemon runs as root it
// puts a hard link to another account's file, which it may read and write through the
// level's group, in the place of settings.ini: the daemon's stop changes no mode,
// there or anywhere.
void tst_DaemonStartup::stopChangesNoModeOfAPlantedFile()
{
    QFETCH(QString, program);
    REQUIRE_ROOT(RootMissing, RootSkipped);
    const Program& daemonProgram = programNamed(program);
    QVERIFY(layOutOlderTree());
    QVERIFY(m_tree->layOut(QStringLiteral("shared"), 0, LevelGroup, 0750));
    const QString victim = m_tree->path(QStringLiteral("shared/file"));
    QVERIFY(QFile(victim).open(QIODevice::WriteOnly));
    QVERIFY(giveFile(m_tree->path(QStringLiteral("shared/file")), OtherUser, LevelGroup, 0660));

    QProcess* daemon = startDaemon(placeProgram(daemonProgram), { "dev" }, environment());
    QVERIFY(daemon);
    QTRY_VERIFY_WITH_TIMEOUT(logText(program).contains(daemonProgram.startedLine), WaitMs);
    QVERIFY(runAsRelay(QStringLiteral("ln -f '%1' '%2'").arg(victim, m_tree->path(QStringLiteral("settings/settings.ini"))),
                       { LevelGroup }));
    QCOMPARE(exitCodeAfterSignal(daemon, SIGINT), 0);
    QCOMPARE(logText(program).count(daemonProgram.stoppedLine), 1);
    // The daemon may have written settings.ini anew meanwhile, a new file in the link's
    // place; the other account's file itself keeps its bytes, owner and mode.
    const struct stat file = statOf(victim);
    QCOMPARE(file.st_size, off_t(0));
    QCOMPARE(file.st_uid, uid_t(OtherUser));
    QCOMPARE(file.st_gid, gid_t(LevelGroup));
    QCOMPARE(file.st_mode & 07777, mode_t(0660));
}

QTEST_GUILESS_MAIN(tst_DaemonStartup)
#include "tst_daemonstartup.moc"
