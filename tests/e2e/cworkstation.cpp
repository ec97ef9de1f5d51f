/*
 * Drives end-to-end tests of the relay, each CWorkstation owning one installation tree on this
 * machine. It installs the build or copies an installed tree, writes the directory, secrecy
 * levels, channel records and settings.ini, then runs ormixRelay and ormixClient as child
 * processes, as root or through setpriv as another account. Callers call install, then configure,
 * then start; the client, log, journal and folder readers work on the files the processes leave
 * under the root. The E2e helpers wait on conditions, make test files, crash a process at a chosen
 * system call through strace and read counters from /proc.
 */
#include "cworkstation.h"

#include "abonentipsettings.h"
#include "cabonentsmodel.h"
#include "cchannelenablesettings.h"
#include "cipckey.h"
#include "channelipsettings.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "cormixmessage.h"
#include "ctransmitinfo.h"
#include "csecrecymodel.h"
#include "globalpaths.h"
#include "globalfiles.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The channel type whose record configure builds from a peer's address and port, and whose
// settings file writeChannelSettings builds from linkPort.
const int IpChannel = 1;
// Every channel type configure switches: only the one named by the Channel stays enabled.
const int ChannelTypes[] = { IpChannel, 2, 3 };

// Settings that make a test run in seconds: no start delay, quick retries, a short
// idle end. Anything a caller passes overrides them.
const QVariantMap FastSettings = {
    { QStringLiteral("Details/transportChannelsStartDelay"), 0 },
    { QStringLiteral("Details/transportRandomReconnectTimeout"), 1 },
    { QStringLiteral("Details/transportUselessReconnectTimeout"), 30 },
    { QStringLiteral("Details/transportProtocolNewMessagesCheckInterval"), 200 },
    { QStringLiteral("Details/transportProtocolNothingToSendTimeout"), 1000 },
    { QStringLiteral("Details/transportConnectionTickInterval"), 50 },
    { QStringLiteral("Details/linkNetConnectTimeout"), 2000 },
    { QStringLiteral("Details/linkNetListenAddress"), QStringLiteral("127.0.0.1") },
    { QStringLiteral("Details/linkNetMaxReconnectTimeout"), 10 },
    // The reason a peer gives for ending a connection is logged in this category.
    { QStringLiteral("Debug/transportBaseProtocol"), true },
};

// Absolute path of an installed program in the tree's bin folder.
QString ormixProgram(const QString& root, const QString& name)
{
    return QDir(root).filePath(QStringLiteral("bin/") + name);
}

} // namespace

// Each object keeps its own link and IPC ports, chosen once here, so asPeer can hand the link port
// to another station before either is installed.
CWorkstation::CWorkstation(const QString& name, const QString& root)
    : m_name(name)
{
    // An empty root gives a temporary folder whose lifetime is tied to m_temporary.
    if (root.isEmpty()) {
        m_temporary = std::make_unique<QTemporaryDir>();
        // Kept for a look after a failed run.
        m_temporary->setAutoRemove(qEnvironmentVariableIsEmpty("ORMIX_E2E_KEEP"));
        m_root = m_temporary->path();
    } else {
        QDir().mkpath(root);
        m_root = QDir(root).absolutePath();
    }
    // Both ports stay fixed for the object's life: configure writes ipcPort into settings.ini and
    // writeChannelSettings writes linkPort into the IP channel record.
    m_linkPort = freePort();
    m_ipcPort = freePort();
}

CWorkstation::~CWorkstation()
{
    // Ends a daemon still running, with a five-second grace before SIGKILL, so it does not keep
    // using the tree.
    stop(5000);
}

QString CWorkstation::install()
{
    QProcess installer;
    installer.setProcessChannelMode(QProcess::MergedChannels);
    // A benchmark comparing builds names an installed tree to copy instead.
    const QString installed = qEnvironmentVariable("ORMIX_E2E_INSTALLED");
    if (installed.isEmpty())
        installer.start(QStringLiteral("cmake"), { "--install", ORMIX_BUILD_DIR, "--prefix", m_root });
    else
        installer.start(QStringLiteral("cp"), { "-a", installed + QStringLiteral("/."), m_root });
    // Two minutes at most; on a hang, a crash or a non-zero exit, the merged output of cmake or cp
    // is returned as the error.
    if (!installer.waitForFinished(120000) || installer.exitStatus() != QProcess::NormalExit || installer.exitCode() != 0) {
        installer.kill();
        return QStringLiteral("installing failed: ") + QString::fromLocal8Bit(installer.readAll());
    }
    if (!QFile::exists(ormixProgram(m_root, "ormixRelay")))
        return QStringLiteral("no ormixRelay installed");
    // Root lays the tree's key out, as setup does: the relay's account and the
    // operators only read it.
    if (::geteuid() != 0)
        return QString();
    // Points the foundation's paths at this tree before CIpcKey looks for the key.
    activate();
    CIpcKey key;
    // Returns readOrCreate's text, so an empty string keeps install's meaning of success.
    return CIpcKey::readOrCreate(&key);
}

void CWorkstation::activate() const
{
    // The tree's bin folder stands in for the application folder, from which the tree's other
    // paths are found.
    Global::setApplicationDirOverride(path(QStringLiteral("bin")));
}

void CWorkstation::writeSetting(const QString& key, const QVariant& value) const
{
    // Opens settings.ini anew for each key and syncs at once, so a daemon or client started
    // afterwards reads the value.
    QSettings settings(path(QStringLiteral("settings/settings.ini")), QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
}

QString CWorkstation::configure(const QList<Peer>& peers, const QVariantMap& settings)
{
    // A default Channel has type 1, so this overload enables IP alone.
    return configure(peers, settings, Channel());
}

QString CWorkstation::installWithFourLevels(const QList<Peer>& peers, const QVariantMap& settings)
{
    // Each step runs only if the one before gave no error; the first error is returned.
    QString error = install();
    if (error.isEmpty())
        error = configure(peers, settings);
    if (!error.isEmpty())
        return error;
    // 2: written, no daemon told.
    if (client({ "secrecy", "Н", "ДСП", "С", "СС" }).exitCode != 2)
        return QStringLiteral("the levels were not written");
    // Both must succeed: a start that never answers on the IPC port, or a stop that needed
    // SIGKILL, fails the setup, with the daemon's log appended.
    if (!start() || !stop())
        return QStringLiteral("the first run failed") + daemonLog();
    return QString();
}

QString CWorkstation::configure(const QList<Peer>& peers, const QVariantMap& settings, const Channel& channel)
{
    // The models below save through the foundation's paths, which must already point at this tree.
    activate();
    CAbonentsModel directory;
    directory.setOwnName(m_name);
    for (const Peer& peer : peers) {
        // A peer reached through transit gets no channel record of its own.
        if (!peer.transit.isEmpty()) {
            directory.addAbonent(peer.name, CAbonentsModel::ThroughTransit, peer.transit, {}, QString());
            continue;
        }
        // For a channel other than IP the peer's channelRecord is stored as it is.
        if (channel.type != IpChannel) {
            directory.addAbonent(peer.name, CAbonentsModel::Direct, QString(), { { channel.type, true, peer.channelRecord } },
                                 QString());
            continue;
        }
        // For IP the record is built from the peer's address and port.
        AbonentIpSettings address;
        address.address = peer.address;
        address.port = peer.port;
        directory.addAbonent(peer.name, CAbonentsModel::Direct, QString(), { { IpChannel, true, address.toByteArray() } },
                             QStringLiteral("IP"));
    }
    // The directory is always saved; each later save runs only while no error has been seen, so
    // the first failure is the one returned.
    QString error = directory.saveAbonents();
    CSecrecyModel secrecy;
    // A single secrecy level; installWithFourLevels replaces it later through the client.
    secrecy.fromList({ QStringLiteral("Несекретно") });
    if (error.isEmpty())
        error = secrecy.save();
    // A type without an entry counts as enabled: every other type is switched off.
    CChannelEnableSettings channels;
    for (int type : ChannelTypes)
        channels.setEnabled(type, type == channel.type);
    if (error.isEmpty())
        error = channels.save();
    if (error.isEmpty())
        error = writeChannelSettings(channel, settings);
    if (!error.isEmpty())
        return error;
    // Caller's keys override FastSettings key by key; any key the caller does not name keeps its
    // fast value.
    QVariantMap all = FastSettings;
    for (auto it = settings.begin(); it != settings.end(); ++it)
        all.insert(it.key(), it.value());
    // blockSizeKb has already gone into the IP channel record in writeChannelSettings, so it is
    // kept out of settings.ini.
    all.remove(QStringLiteral("blockSizeKb"));
    // Inserted after the caller's keys, so the IPC port can never be overridden.
    all.insert(QStringLiteral("Ports/transportIpc"), m_ipcPort);
    QSettings ini(path(QStringLiteral("settings/settings.ini")), QSettings::IniFormat);
    for (auto it = all.begin(); it != all.end(); ++it)
        ini.setValue(it.key(), it.value());
    ini.sync();
    // Only the status after sync tells whether the file was written.
    return ini.status() == QSettings::NoError ? QString() : QStringLiteral("cannot write ") + ini.fileName();
}

QString CWorkstation::writeChannelSettings(const Channel& channel, const QVariantMap& settings) const
{
    // For types other than IP the caller's record is written to settings/<settingsFile>.
    QByteArray record = channel.settings;
    QString filePath = path(QStringLiteral("settings/") + channel.settingsFile);
    // For IP both the record and the path are replaced: the listen port is linkPort and
    // channel.settings is ignored; blockSizeKb 64 in settings gives a record with blockSizeKb 64.
    if (channel.type == IpChannel) {
        ChannelIpSettings ip;
        ip.port = m_linkPort;
        const QVariant blockSize = settings.value(QStringLiteral("blockSizeKb"));
        if (blockSize.isValid())
            ip.blockSizeKb = blockSize.toInt();
        record = ip.toByteArray();
        filePath = Global::channelIpFilePath();
    }
    QFile file(filePath);
    // A short write counts as a failure just as a failed open does.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(record) != record.size())
        return QStringLiteral("cannot write ") + file.fileName();
    return QString();
}

bool CWorkstation::start(int timeoutMs)
{
    if (!launch(timeoutMs))
        return false;
    QProcess* daemon = m_daemon.get();
    // Copies for the lambda, which waitFor may call many times.
    const quint16 port = m_ipcPort;
    // Polls every 100 ms, each probe waiting up to 200 ms for a connection. A daemon that has
    // exited also ends the wait early, and isRunning then turns that case into false instead of
    // waiting out the full timeout.
    return E2e::waitFor(
        [daemon, port]() {
            if (daemon->state() != QProcess::Running)
                return true;
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), port);
            return probe.waitForConnected(200);
        },
        timeoutMs, 100)
        && isRunning();
}

bool CWorkstation::launch(int timeoutMs)
{
    // Any previous daemon is ended first, so only one runs per tree.
    stop(5000);
    m_daemon = std::make_unique<CChildProcess>();
    m_daemon->setWorkingDirectory(m_root);
    // Appending keeps the output of every run of the tree in one daemon.out.
    m_daemon->setStandardOutputFile(path(QStringLiteral("daemon.out")), QIODevice::Append);
    m_daemon->setStandardErrorFile(path(QStringLiteral("daemon.out")), QIODevice::Append);
    if (m_daemonAccount.isEmpty())
        m_daemon->start(ormixProgram(m_root, "ormixRelay"), { QStringLiteral("dev") });
    else
        m_daemon->start(QStringLiteral("setpriv"), m_daemonAccount + QStringList { ormixProgram(m_root, "ormixRelay") });
    return m_daemon->waitForStarted(timeoutMs);
}

bool CWorkstation::stop(int timeoutMs)
{
    if (!m_daemon)
        return true;
    bool clean = true;
    // A daemon that already exited is not signalled, but its exit is still recorded below.
    if (m_daemon->state() != QProcess::NotRunning) {
        m_daemon->terminate();
        // Only an exit within the grace period counts as clean; after SIGKILL the result is false.
        if (!m_daemon->waitForFinished(timeoutMs)) {
            clean = false;
            m_daemon->kill();
            m_daemon->waitForFinished(5000);
        }
    }
    // A crash or kill is recorded as -1, so exitCode cannot mistake it for a normal exit code.
    m_lastExitCode = m_daemon->exitStatus() == QProcess::NormalExit ? m_daemon->exitCode() : -1;
    m_daemon.reset();
    return clean;
}

void CWorkstation::kill()
{
    if (!m_daemon)
        return;
    m_daemon->kill();
    m_daemon->waitForFinished(5000);
    // A killed daemon has no exit code of its own.
    m_lastExitCode = -1;
    m_daemon.reset();
}

bool CWorkstation::isRunning() const
{
    return m_daemon && m_daemon->state() == QProcess::Running;
}

qint64 CWorkstation::pid() const
{
    return m_daemon ? m_daemon->processId() : -1;
}

QString CWorkstation::shareKey(const CWorkstation& peer, const QString& path) const
{
    // The key file starts absent, so what the peer takes can only be what this station has just
    // written.
    QFile::remove(path);
    const ClientRun made = client({ "abonent", "key", peer.name(), "--new", path });
    // The peer's step runs even when the first one failed, and the outputs of both are returned
    // together.
    const ClientRun taken = peer.client({ "abonent", "key", name(), path });
    // 2: no relay runs to be told; the key counts from the next connection.
    if ((made.exitCode != 0 && made.exitCode != 2) || (taken.exitCode != 0 && taken.exitCode != 2))
        return made.out + made.err + taken.out + taken.err;
    return QString();
}

CWorkstation::ClientRun CWorkstation::client(const QStringList& arguments, int timeoutMs) const
{
    // Every client call names this tree's root, so it never touches another installation.
    return run(ormixProgram(m_root, "ormixClient"), QStringList { "--root", m_root } + arguments, timeoutMs);
}

CWorkstation::ClientRun CWorkstation::clientAs(uint userId, const QList<uint>& groups, const QStringList& arguments,
                                               int timeoutMs) const
{
    // setpriv runs the client under the account given.
    return run(QStringLiteral("setpriv"),
               asAccount(userId, groups) + QStringList { ormixProgram(m_root, "ormixClient"), "--root", m_root } + arguments,
               timeoutMs);
}

QStringList CWorkstation::asAccount(uint userId, const QList<uint>& groups)
{
    QStringList numbers;
    for (uint group : groups)
        numbers.append(QString::number(group));
    // userId 1001 with groups {5, 7} gives --reuid=1001 --regid=1001 --groups=5,7; with no groups,
    // --clear-groups drops every supplementary group.
    return { QStringLiteral("--reuid=%1").arg(userId), QStringLiteral("--regid=%1").arg(userId),
             numbers.isEmpty() ? QStringLiteral("--clear-groups") : QStringLiteral("--groups=") + numbers.join(QLatin1Char(',')) };
}

void CWorkstation::runDaemonAs(uint userId, const QList<uint>& groups)
{
    // Its folder of run/, given to it as install does: clients know the relay's
    // account by that folder's owner.
    const QByteArray run = QFile::encodeName(path(QStringLiteral("run")));
    // The errors of mkdir are ignored, since the folders may already exist; the chown and chmod
    // calls below decide success.
    const QByteArray own = run + "/ormixRelay";
    ::mkdir(run.constData(), 0755);
    ::mkdir(own.constData(), 0700);
    // run/ itself is owned by root with mode 0755, while its ormixRelay folder goes to the account
    // with mode 0700.
    if (::chown(run.constData(), 0, 0) != 0 || ::chmod(run.constData(), 0755) != 0 || ::chown(own.constData(), userId, userId) != 0)
        qWarning("cannot give %s to the relay's account", own.constData());
    // Takes effect at the next launch; every capability is dropped and none can be gained, and the
    // shell sets umask 0007 before exec.
    m_daemonAccount = asAccount(userId, groups)
        + QStringList { QStringLiteral("--inh-caps=-all"), QStringLiteral("--bounding-set=-all"), QStringLiteral("--no-new-privs"),
                        QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("umask 0007 && exec \"$0\" dev") };
}

CWorkstation::ClientRun CWorkstation::run(const QString& program, const QStringList& arguments, int timeoutMs)
{
    QProcess process;
    process.start(program, arguments);
    ClientRun result;
    // On a timeout the process is killed and the result keeps exitCode -1 with no output.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
    // A crash yields -1, the same as a timeout.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// "Сообщение <id> записано в <folder>"
QString CWorkstation::send(const QStringList& receivers, const QStringList& files, ClientRun* run) const
{
    // Receivers go as one comma-joined argument, followed by the files as separate arguments.
    const ClientRun sent = client(QStringList { "send", "--to", receivers.join(QLatin1Char(',')) } + files);
    if (run)
        *run = sent;
    // The output has the form shown above, so the second space-separated word is the id. Exit code
    // 2 also counts as sent, and output with fewer than two words yields an empty id.
    const QStringList words = sent.out.split(QLatin1Char(' '));
    return (sent.exitCode == 0 || sent.exitCode == 2) && words.size() > 1 ? words.at(1) : QString();
}

QStringList CWorkstation::messageFolders(const QString& kind) const
{
    // Each message is a folder under data/0/messages/<kind>, listed in name order.
    const QDir folder(path(QStringLiteral("data/0/messages/") + kind));
    QStringList result;
    for (const QString& entry : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        result << folder.absoluteFilePath(entry);
    return result;
}

QString CWorkstation::findMessage(const QString& kind, const QString& messageId) const
{
    for (const QString& folder : messageFolders(kind)) {
        COrmixMessage message;
        // load returns an empty string on success; a folder that fails to load is skipped, not
        // reported.
        if (message.load(QDir(folder)).isEmpty() && message.messageId == messageId)
            return folder;
    }
    return QString();
}

qint64 CWorkstation::incompleteAttachmentBytes() const
{
    qint64 bytes = 0;
    QDirIterator files(path(QStringLiteral("data/0/messages/incomplete")), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        // Counts only files whose immediate parent folder is named files.
        if (files.fileInfo().dir().dirName() == QLatin1String("files"))
            bytes += files.fileInfo().size();
    }
    return bytes;
}

QStringList CWorkstation::taskFiles(const QString& folder) const
{
    const QDir tasks(path(QStringLiteral("data/0/tasks/") + folder));
    QStringList result;
    for (const QString& entry : tasks.entryList({ QStringLiteral("*.task") }, QDir::Files, QDir::Name))
        result << tasks.absoluteFilePath(entry);
    return result;
}

QString CWorkstation::logs(const QString& pattern) const
{
    QString text;
    QStringList paths;
    // Searches every level's folder under data, at any depth.
    QDirIterator files(path(QStringLiteral("data")), { pattern }, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext())
        paths << files.next();
    // A file a day: in the order they were written.
    paths.sort();
    for (const QString& name : qAsConst(paths)) {
        QFile file(name);
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

QString CWorkstation::logText() const
{
    return logs(QStringLiteral("ormix*.log"));
}

QString CWorkstation::daemonLog(int characters) const
{
    // right keeps the last characters, the most recent part of the logs.
    return QStringLiteral("\n--- %1's daemon logged:\n").arg(m_name) + logs(QStringLiteral("ormixRelay_*.log")).right(characters);
}

QString CWorkstation::workLogText() const
{
    return logs(QStringLiteral("workingProtocol_*.log"));
}

QString CWorkstation::levelLogText(int level) const
{
    QStringList paths;
    // Unlike logs, reads only the level's own log folder, not its subfolders.
    QDirIterator files(path(QStringLiteral("data/%1/log").arg(level)), { QStringLiteral("*.log") }, QDir::Files);
    while (files.hasNext())
        paths << files.next();
    paths.sort();
    QString text;
    for (const QString& name : qAsConst(paths))
        text += QString::fromUtf8(E2e::fileBytes(name));
    return text;
}

qint64 CWorkstation::logBytes() const
{
    qint64 bytes = 0;
    QDirIterator files(path(QStringLiteral("data")), { QStringLiteral("*.log") }, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext())
        bytes += QFileInfo(files.next()).size();
    return bytes;
}

int CWorkstation::longestLogLine() const
{
    int longest = 0;
    // Lines are split on CRLF and measured in UTF-8 bytes, not characters.
    for (const QString& line : (logText() + workLogText()).split(QStringLiteral("\r\n")))
        longest = qMax(longest, int(line.toUtf8().size()));
    return longest;
}

QList<QVariantList> CWorkstation::journalRows(const QString& sql, const QVariantList& values) const
{
    // Qt identifies connections by name, so each call adds a fresh one instead of reusing one that
    // may still be registered.
    static int connections = 0;
    const QString name = QStringLiteral("e2e-journal-%1").arg(++connections);
    QList<QVariantList> result;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        database.setDatabaseName(path(QStringLiteral("data/0/journals_2.2.db")));
        database.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        // After a failed open, exec is skipped and next finds no rows, so the error row is the
        // only one.
        if (!database.open())
            result << QVariantList { QStringLiteral("error: ") + database.lastError().text() };
        QSqlQuery query(database);
        query.prepare(sql);
        for (const QVariant& value : values)
            query.addBindValue(value);
        // A query that fails to execute adds an error row the same way an open failure does.
        if (database.isOpen() && !query.exec())
            result << QVariantList { QStringLiteral("error: ") + query.lastError().text() };
        while (query.next()) {
            QVariantList row;
            for (int column = 0; column < query.record().count(); ++column)
                row << query.value(column);
            result << row;
        }
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

QStringList CWorkstation::filesOutsideStore() const
{
    // The daemon opens the journals of every level it knows of, logs a local client's
    // connection in the highest level's log that client may write, and keeps its
    // single-instance lock and socket in its folder of run/.
    static const QStringList allowed = { "bin/", "settings/", "run/ormixRelay/", "data/0/messages/", "data/0/tasks/", "data/0/log/",
                                         "data/1/log/", "data/2/log/", "data/3/log/", "data/0/journals_2.2.db",
                                         "data/1/journals_2.2.db", "data/2/journals_2.2.db", "data/3/journals_2.2.db",
                                         "data/0/abonents.states", "daemon.out" };
    QStringList result;
    // Hidden and System also list dot files and sockets, which the daemon may leave behind.
    QDirIterator files(m_root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    const QDir root(m_root);
    while (files.hasNext()) {
        // A file is allowed when its path relative to the root starts with any of the prefixes
        // listed above.
        const QString relative = root.relativeFilePath(files.next());
        const bool known = std::any_of(allowed.begin(), allowed.end(),
                                       [&relative](const QString& prefix) { return relative.startsWith(prefix); });
        if (!known)
            result << relative;
    }
    return result;
}

namespace E2e {

// Installs both stations before configuring either, since each configuration only needs the
// other's link port, which exists from construction.
QString installPeers(CWorkstation& a, CWorkstation& b)
{
    QString error = a.install();
    if (error.isEmpty())
        error = b.install();
    if (error.isEmpty())
        error = a.configure({ b.asPeer() });
    return error.isEmpty() ? b.configure({ a.asPeer() }) : error;
}

quint32 runSeed(const char* variable)
{
    bool given = false;
    // An unset or non-numeric variable fails toUInt, so a random seed is used instead.
    const quint32 seed = qEnvironmentVariable(variable).toUInt(&given);
    return given ? seed : QRandomGenerator::global()->generate();
}

bool killAtCall(QProcess& tracer, qint64 pid, const QString& calls, int when)
{
    // The trace itself goes to /dev/null while strace's own messages stay on stderr. Injecting
    // KILL at the when-th call means calls "fsync" with when 3 kills the process at its third
    // fsync.
    tracer.start(QStringLiteral("strace"), { "-f", "-o", "/dev/null", "-p", QString::number(pid), "-e", "trace=" + calls, "-e",
                                             QStringLiteral("inject=%1:signal=KILL:when=%2").arg(calls).arg(when) });
    QByteArray said;
    waitFor(
        [&]() {
            said += tracer.readAllStandardError();
            // Stops waiting as soon as strace reports the attach or has already exited.
            return said.contains("attached") || tracer.state() == QProcess::NotRunning;
        },
        10000);
    return said.contains("attached");
}

bool untrace(QProcess& tracer)
{
    if (tracer.state() == QProcess::Running)
        ::kill(pid_t(tracer.processId()), SIGINT);
    return tracer.state() == QProcess::NotRunning || tracer.waitForFinished(30000);
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs, int stepMs)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is checked before any wait, so one already true returns at once; a timeout is
    // noticed only after a check, up to one step late.
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        // Events are processed between checks, so signals from QProcess and sockets can change
        // what the condition sees.
        QCoreApplication::processEvents(QEventLoop::AllEvents, stepMs);
        QThread::msleep(stepMs);
    }
    return true;
}

bool writeFile(const QString& path, qint64 size, quint32 seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // One 1 MiB buffer is refilled for every write, and the generator's state carries over, so
    // consecutive blocks differ.
    QByteArray block(1 << 20, Qt::Uninitialized);
    // The seed is mixed into a starting state: seed 0 starts at 1 instead of 0, a state at which
    // the shifts below would produce only zeros.
    quint32 state = seed * 2654435761u + 1;
    for (qint64 written = 0; written < size;) {
        for (int i = 0; i < block.size(); i += 4) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            memcpy(block.data() + i, &state, 4);
        }
        // The last write is shorter: a 2.5 MiB size gives writes of 1 MiB, 1 MiB and 0.5 MiB.
        const qint64 part = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), part) != part)
            return false;
        written += part;
    }
    return true;
}

QByteArray sha256(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads the whole file through the device and returns the digest as lowercase hex.
    hash.addData(&file);
    return hash.result().toHex();
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int transmitState(const QString& folder, const QString& receiver, int* progress)
{
    CTransmitInfo transmit;
    // load returns an error text, so any non-empty text reads as no entry.
    if (!transmit.load(QDir(folder)).isEmpty())
        return -1;
    const CTransmitInfo::Info* entry = transmit.info(receiver);
    if (!entry)
        return -1;
    if (progress)
        *progress = entry->progress;
    return entry->state;
}

QStringList statusHistory(const QString& folder, const QString& receiver)
{
    CMessageStatuses statuses;
    QStringList result;
    if (!statuses.load(QDir(folder)).isEmpty())
        return result;
    // A receiver with no model in the file gives an empty list, the same as a file that fails to
    // load.
    if (const CMessageStatusModel* history = statuses.model(receiver)) {
        for (int row = 0; row < history->rowCount(); ++row) {
            const CMessageStatusModel::Item* item = history->item(row);
            // Status 2 with comment Beta gives "2 Beta"; with no comment, just "2".
            result << (QString::number(item->status) + (item->comment.isEmpty() ? QString() : " " + item->comment));
        }
    }
    return result;
}

qint64 statusNumber(qint64 pid, const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

qint64 peakRssKb(qint64 pid)
{
    return statusNumber(pid, "VmHWM:");
}

qint64 residentKb(qint64 pid)
{
    return statusNumber(pid, "VmRSS:");
}

qint64 threadCount(qint64 pid)
{
    return statusNumber(pid, "Threads:");
}

qint64 threadCount(qint64 pid, const QByteArray& name)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    if (!QFileInfo(tasks).isDir())
        return -1;
    qint64 count = 0;
    // Each thread has its own folder under task, whose comm file holds its name.
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            ++count;
    }
    return count;
}

} // namespace E2e
