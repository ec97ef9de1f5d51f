/*
 * Opens a level's journal SQLite database through a folder handle held open rather than through
 * its path. Once per process, the unix VFS's open, stat, lstat, access and unlink are swapped for
 * versions that resolve names under a prefix naming no real folder, through a registry of held
 * folders keyed by number. Each CPinnedJournal registers its folder for its lifetime and names its
 * database prefix/id/file. open makes the file when asked, connects through Qt's QSQLITE driver,
 * and then sets time limits, lock waiting and defensive options on the raw handle before the
 * schema check.
 */
#include "cpinnedjournal.h"

#include "cjournalschema.h"
#include "cthreadstop.h"
#include "globalfiledescriptors.h"
#include "globalpaths.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSqlDriver>
#include <QSqlError>
#include <QThread>
#include <QVariant>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sqlite3.h>
#include <unistd.h>

namespace {

// No such folder exists: a name under it means nothing but through the calls below.
const char Prefix[] = "/ormix-pinned-journal/";
// The prefix's length without the terminating zero, for the strncmp.
const int PrefixSize = int(sizeof(Prefix)) - 1;

// The companions SQLite makes beside a database; the database itself is never made.
const char* const Companions[] = { "-journal", "-wal", "-shm" };

// Guards g_folders and g_nextId, which constructors, destructors and SQLite's calls on any thread
// reach.
QMutex g_registryMutex;
QHash<quint64, const Platform::FolderHandle*> g_folders;
// Ids start at 1, so a path whose number does not parse (toULongLong gives 0) finds no folder.
quint64 g_nextId = 1;

using OpenCall = int (*)(const char*, int, int);
using StatCall = int (*)(const char*, struct stat*);
using AccessCall = int (*)(const char*, int);
using UnlinkCall = int (*)(const char*);

// The VFS's own calls, saved by route before it replaces them. Paths outside the prefix go through
// these.
OpenCall g_open = nullptr;
StatCall g_stat = nullptr;
StatCall g_lstat = nullptr;
AccessCall g_access = nullptr;
UnlinkCall g_unlink = nullptr;

// A path under the prefix: the held folder it names (null when none is) and the name in
// it (empty for the folder itself).
struct _CPinnedName
{
    bool pinned = false;
    const Platform::FolderHandle* folder = nullptr;
    QByteArray name;
};

// For example, "/ormix-pinned-journal/7/a.db" gives id 7 and name "a.db", and
// "/ormix-pinned-journal/7" gives id 7 and an empty name.
_CPinnedName pinnedName(const char* path)
{
    _CPinnedName result;
    if (std::strncmp(path, Prefix, PrefixSize) != 0)
        return result;
    result.pinned = true;
    const QByteArray rest(path + PrefixSize);
    const int slash = rest.indexOf('/');
    if (slash >= 0)
        result.name = rest.mid(slash + 1);
    QMutexLocker lock(&g_registryMutex);
    // The lookup is made under the mutex, but the pointer is used after the lock is released.
    result.folder = g_folders.value(rest.left(slash).toULongLong());
    return result;
}

bool isCompanion(const QByteArray& name)
{
    for (const char* suffix : Companions) {
        if (name.endsWith(suffix))
            return true;
    }
    return false;
}

int pinnedOpen(const char* path, int flags, int mode)
{
    const _CPinnedName target = pinnedName(path);
    // Any other path goes through the original call unchanged.
    if (!target.pinned)
        return g_open(path, flags, mode);
    if (!target.folder) {
        errno = ENOENT;
        return -1;
    }
    // Opening the folder itself yields a copy of the held descriptor, set to close on exec.
    if (target.name.isEmpty())
        return ::fcntl(target.folder->descriptor(), F_DUPFD_CLOEXEC, 0);
    // Only the companions may be made. The database is opened only if it already stands in the
    // folder.
    if (!isCompanion(target.name))
        flags &= ~(O_CREAT | O_EXCL);
    return target.folder->open(target.name, flags, Platform::FolderHandle::Expected(), nullptr, nullptr, mode_t(mode));
}

// Of the entry itself: SQLite never learns where a link there would lead.
int pinnedStatus(const _CPinnedName& target, struct stat* info)
{
    // A prefix path whose number is not registered behaves as a missing file.
    if (!target.folder) {
        errno = ENOENT;
        return -1;
    }
    if (target.name.isEmpty())
        return target.folder->stat(info) ? 0 : -1;
    return target.folder->stat(target.name, info) ? 0 : -1;
}

int pinnedStat(const char* path, struct stat* info)
{
    const _CPinnedName target = pinnedName(path);
    return target.pinned ? pinnedStatus(target, info) : g_stat(path, info);
}

int pinnedLstat(const char* path, struct stat* info)
{
    const _CPinnedName target = pinnedName(path);
    return target.pinned ? pinnedStatus(target, info) : g_lstat(path, info);
}

int pinnedAccess(const char* path, int mode)
{
    const _CPinnedName target = pinnedName(path);
    if (!target.pinned)
        return g_access(path, mode);
    // Only whether the entry exists is checked; the requested mode is answered from that status
    // alone.
    struct stat info {};
    if (pinnedStatus(target, &info) != 0)
        return -1;
    // A link is refused, so SQLite is never pointed at a file elsewhere.
    if (S_ISLNK(info.st_mode)) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

int pinnedUnlink(const char* path)
{
    const _CPinnedName target = pinnedName(path);
    if (!target.pinned)
        return g_unlink(path);
    // The folder itself is never removed through this call.
    if (!target.folder || target.name.isEmpty()) {
        errno = ENOENT;
        return -1;
    }
    return target.folder->remove(target.name) ? 0 : -1;
}

template <typename Call>
bool route(sqlite3_vfs* vfs, const char* name, Call replacement, Call* original)
{
    *original = reinterpret_cast<Call>(vfs->xGetSystemCall(vfs, name));
    // The original is read first; false if the VFS has no such call or refuses the replacement.
    return *original && vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(replacement)) == SQLITE_OK;
}

} // namespace

// What SQLite's callbacks of one connection read: the statement's clock and the limits.
struct _CJournalLimits
{
    // Held on the heap by each CPinnedJournal; SQLite's three callbacks get its address as their
    // context.
    int statementTimeMs = CPinnedJournal::DefaultStatementTimeMs;
    int busyWaitMs = CPinnedJournal::DefaultBusyWaitMs;
    QElapsedTimer statement; // since the running statement began
    QElapsedTimer busy;      // since the running wait for a lock began
};

namespace {

// overTime runs about once every thousand virtual-machine steps, so a long statement is checked
// often.
const int ProgressSteps = 1000;
// The sleep between lock attempts. With a wait limit of 200 ms, a lock is tried about 20 times.
const int BusyPollMs = 10;

// A statement begins (a trigger's program within it, whose text is a comment, does not).
int restartClock(unsigned, void* context, void*, void* text)
{
    // With the statement clock restarted here, statementTimeMs bounds each statement rather than
    // the whole connection.
    if (!text || std::strncmp(static_cast<const char*>(text), "--", 2) != 0)
        static_cast<_CJournalLimits*>(context)->statement.restart();
    return 0;
}

// Non-zero ends the statement with SQLITE_INTERRUPT: over its time, or the stop of the
// thread stepping it.
int overTime(void* context)
{
    const auto* limits = static_cast<_CJournalLimits*>(context);
    // Either cause interrupts the statement, so a stopped thread does not wait out the time limit.
    return limits->statement.elapsed() > limits->statementTimeMs || CThreadStop::requestedHere() ? 1 : 0;
}

// Called while another connection holds the lock; 0 gives up with SQLITE_BUSY.
int waitForLock(void* context, int count)
{
    auto* limits = static_cast<_CJournalLimits*>(context);
    // SQLite passes 0 on the first call of each new wait, so the busy clock measures only this
    // wait.
    if (count == 0)
        limits->busy.restart();
    // The wait also ends if the statement's own time is up, so waiting does not stretch a
    // statement past its limit.
    if (limits->busy.elapsed() >= limits->busyWaitMs || limits->statement.elapsed() > limits->statementTimeMs
        || CThreadStop::requestedHere())
        return 0;
    QThread::msleep(BusyPollMs);
    return 1;
}

sqlite3* handleOf(const QSqlDatabase& database)
{
    const QVariant handle = database.driver() ? database.driver()->handle() : QVariant();
    // The QSQLITE driver gives its connection as a variant of type "sqlite3*". Any other driver
    // yields null.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}

} // namespace

void CPinnedJournal::install()
{
    static std::once_flag once;
    // Runs once per process, before any connection is made.
    std::call_once(once, [] {
        // Without the routing a pinned name leads nowhere: every open fails.
        sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
        // Setting system calls needs a VFS of version 3 or later that has both accessors.
        if (!vfs || vfs->iVersion < 3 || !vfs->xSetSystemCall || !vfs->xGetSystemCall)
            return;
        // The && stops at the first call that cannot be routed. Routes already set stay in place.
        route<OpenCall>(vfs, "open", &pinnedOpen, &g_open) && route<StatCall>(vfs, "stat", &pinnedStat, &g_stat)
            && route<StatCall>(vfs, "lstat", &pinnedLstat, &g_lstat) && route<AccessCall>(vfs, "access", &pinnedAccess, &g_access)
            && route<UnlinkCall>(vfs, "unlink", &pinnedUnlink, &g_unlink);
    });
}

CPinnedJournal::CPinnedJournal(int level, const QString& connectionName, Mode mode)
    : m_folder(Global::openDataFolder(Global::levelDataDir(level)))
    , m_name(QFile::encodeName(QFileInfo(Global::journalsFilePath(level)).fileName()))
    , m_connectionName(connectionName)
    , m_mode(mode)
    , m_limits(std::make_unique<_CJournalLimits>())
{
    // Called before any connection, so a pinned name is routed by the time SQLite first opens it.
    install();
    QMutexLocker lock(&g_registryMutex);
    // The id goes into the database name, and pinnedName finds the folder from it.
    m_id = g_nextId++;
    g_folders.insert(m_id, &m_folder);
}

CPinnedJournal::~CPinnedJournal()
{
    // The connection is closed while its folder is still registered, because closing can still
    // reach the folder through the routed calls.
    close();
    QMutexLocker lock(&g_registryMutex);
    g_folders.remove(m_id);
}

void CPinnedJournal::setLimits(int statementTimeMs, int busyWaitMs)
{
    m_limits->statementTimeMs = statementTimeMs;
    m_limits->busyWaitMs = busyWaitMs;
}

bool CPinnedJournal::exists() const
{
    struct stat info {};
    // Looks up the name inside the held folder, not along its path.
    return m_folder.stat(m_name, &info);
}

QString CPinnedJournal::open()
{
    // Only in Create mode, and only if no file stands there. The steps run in order, and each
    // later step runs only if all before it succeeded.
    QString error = m_mode == Create && !exists() ? makeMissing() : QString();
    if (error.isEmpty())
        error = connectDatabase();
    if (error.isEmpty())
        error = harden();
    if (error.isEmpty())
        error = CJournalSchema::refusal(handleOf(database()));
    // After any failure the connection is removed, so a caller never gets a half-set-up
    // connection.
    if (!error.isEmpty())
        close();
    return error;
}

QString CPinnedJournal::connectDatabase()
{
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    // For example, with id 3 the name becomes "/ormix-pinned-journal/3/" followed by the journal's
    // file name. Only the routed calls can resolve it.
    database.setDatabaseName(QStringLiteral("%1%2/%3").arg(QLatin1String(Prefix)).arg(m_id).arg(QFile::decodeName(m_name)));
    if (m_mode == ReadOnly)
        database.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    return database.open() ? QString() : database.lastError().text();
}

QSqlDatabase CPinnedJournal::database() const
{
    // false: this looks up the connection without opening it again.
    return QSqlDatabase::database(m_connectionName, false);
}

// An empty file, private until its mode is set, made only where nothing stands.
QString CPinnedJournal::makeMissing() const
{
    // Made with owner read and write only, so nobody else can open it before its final mode is
    // set.
    const int fd = m_folder.createFile(m_name, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return qt_error_string(errno);
    // The mode is set through the descriptor, so it applies to the very file just made. errno is
    // read before close can change it.
    const bool moded = Platform::FolderHandle::setModeOf(fd, Global::modeFromPermissions(Global::configuredFilePermissions()));
    const QString error = moded ? QString() : qt_error_string(errno);
    ::close(fd);
    return error;
}

QString CPinnedJournal::harden()
{
    // Needs the open connection, which is why connectDatabase runs first.
    sqlite3* handle = handleOf(database());
    if (!handle)
        return QStringLiteral("нет доступа к соединению SQLite");
    // Started here so overTime and waitForLock see a valid clock even before the first statement
    // is traced.
    m_limits->statement.start();
    sqlite3_busy_handler(handle, &waitForLock, m_limits.get());
    sqlite3_progress_handler(handle, ProgressSteps, &overTime, m_limits.get());
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &restartClock, m_limits.get());
    // Caps the bytes of any string or blob at MaxValueBytes.
    sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, MaxValueBytes);
    // Each setting is tried only if the one before it succeeded. The first failure's message is
    // returned.
    const bool defensive = sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) == SQLITE_OK
        && sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) == SQLITE_OK
        && sqlite3_exec(handle, "PRAGMA cell_size_check=ON", nullptr, nullptr, nullptr) == SQLITE_OK;
    return defensive ? QString() : QString::fromUtf8(sqlite3_errmsg(handle));
}

void CPinnedJournal::close()
{
    // Does nothing if the connection was never added or was already removed.
    if (!QSqlDatabase::contains(m_connectionName))
        return;
    // The temporary handle goes away at the end of this statement, so no copy of it remains when
    // the connection is removed.
    QSqlDatabase::database(m_connectionName, false).close();
    QSqlDatabase::removeDatabase(m_connectionName);
}
