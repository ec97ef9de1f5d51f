#include "globaldebug.h"

#include "_cdebugcontext.h"
#include "cpeerlogsummary.h"
#include "csettings.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globalformat.h"
#include "globallevels.h"
#include "globalpaths.h"
#include "globalpaths_p.h"

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QThread>
#include <QTime>
#include <QtDebug>

#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

_CDebugContext::~_CDebugContext()
{
    qDeleteAll(threads);
}

namespace Global {

// Shared with the scope tracer: -1 not read yet, 0 off, 1 on.
std::atomic_int g_debugAll { -1 };

namespace {

// The operator's terminal gets no log line unless asked for.
Q_LOGGING_CATEGORY(consoleEcho, "ormix.log", QtInfoMsg)

const int SourceWidth = 25;
const int LostReportIntervalMs = 60000;
const int IndentWidth = 4;
// Kinds of line of the peers of connection threads told apart in a minute.
const int MaxPeerLineKinds = 64;

struct CategoryKey
{
    const char* key;
    bool defaultValue;
};

// In the order of DebugCategory, from IpcDataCategory on.
const CategoryKey Categories[] = {
    { "Debug/ipcData", false },
    { "Debug/ipcExtra", false },
    { "Debug/ipcSecurityDaemon", true },
    { "Debug/ipcTransport", false },
    { "Debug/transportAbonents", false },
    { "Debug/transportTransit", true },
    { "Debug/transportConnects", true },
    { "Debug/transportDataLifetime", false },
    { "Debug/transportBaseProtocol", false },
    { "Debug/transportProtocol", true },
    { "Debug/transportProtocolAttaches", false },
    { "Debug/linkNetSocketError", true },
    { "Debug/linkSerialPortError", true },
    { "Debug/linkSerialAtCommands", true },
    { "Debug/linkSerialPackets", false },
    { "Debug/linkSerialData", false },
    { "Debug/transportTasks", true },
    { "Debug/journals", true },
    { "Debug/messagesAutodelete", true },
    { "Debug/messagesLock", false },
};
static_assert(sizeof(Categories) / sizeof(Categories[0]) == MessagesLockCategory, "a key for every category");

// A log folder root makes for a level is the level's own, as the tree holding it is:
// its users go on writing their logs there.
void adoptTree(const Platform::FolderHandle& made, const Platform::FolderHandle& tree)
{
    struct stat treeInfo {};
    struct stat madeInfo {};
    if (::geteuid() == 0 && made.isOpen() && tree.stat(&treeInfo) && made.stat(&madeInfo))
        made.setOwner(treeInfo.st_uid, treeInfo.st_gid, madeInfo.st_mode & 07777);
}

// Where a module writes; guarded by the context mutex (or by its own mutex for
// forced lines). Moves on at a day change and after every failure.
struct LogLocation
{
    int fixedLevel = -1; // the level it always writes to; -1: the process's own
    int level = -1;
    int generation = -1;
    QDate date;
    QString folderPath;
    QByteArray fileName;
    QString path;
    // The log folder as last opened, and which folder that was.
    Platform::FolderHandle folder;
    dev_t folderDevice = 0;
    ino_t folderInode = 0;

    bool isCurrent(const QDate& today) const
    {
        return level >= 0 && date == today && generation == layoutGeneration();
    }

    void compute(const QDate& today)
    {
        level = fixedLevel >= 0 ? fixedLevel : currentSecrecyLevel();
        generation = layoutGeneration();
        date = today;
        folderPath = logDir(level).absolutePath();
        const QString name = QStringLiteral("%1_%2_%3.log")
                                 .arg(QCoreApplication::applicationName(), safeFileName(currentUserName()),
                                      today.toString(QStringLiteral("yyyy.MM.dd")));
        fileName = QFile::encodeName(name);
        path = folderPath + QLatin1Char('/') + name;
        folder = Platform::FolderHandle();
    }

    // The log folder, reached from the data folder without following a link (the
    // level's tree is writable by its users) and made when missing, with
    // dirPermissions when given. The folder opened before serves as long as its path
    // still names it: one lstat instead of a walk from the data folder per line.
    const Platform::FolderHandle& openFolder(int dirPermissions)
    {
        struct stat named {};
        if (folder.isOpen() && ::lstat(QFile::encodeName(folderPath).constData(), &named) == 0
            && named.st_dev == folderDevice && named.st_ino == folderInode)
            return folder;
        folder = walkToFolder(dirPermissions);
        struct stat held {};
        if (folder.isOpen() && folder.stat(&held)) {
            folderDevice = held.st_dev;
            folderInode = held.st_ino;
        }
        return folder;
    }

private:
    Platform::FolderHandle walkToFolder(int dirPermissions)
    {
        const Platform::FolderHandle tree = openDataFolder(levelDataDir(level));
        const QByteArray name = QFile::encodeName(logDir(level).dirName());
        Platform::FolderHandle opened = tree.folder(name);
        if (!opened.isOpen() && errno == ENOENT && tree.isOpen()) {
            // Made in the level's set-group-id tree, it keeps the level's group whichever
            // account makes it: the level's users read what is logged there.
            bool modeSet = true;
            opened = dirPermissions >= 0 ? makeFolderAt(tree, name, folderPath, dirPermissions, &modeSet)
                                         : tree.makeFolder(name, S_IRWXU | S_IRWXG);
            if (opened.isOpen() && !modeSet)
                qDebug() << "Не удалось изменить права доступа для каталога" << folderPath << qt_error_string();
            adoptTree(opened, tree);
        }
        if (!opened.isOpen()) {
            qWarning() << "Не удалось создать каталог для записи лога" << folderPath;
            level = -1;
        }
        return opened;
    }
};

std::atomic<_CDebugContext*> g_context { nullptr };
LogLocation g_location;
// Where threads sent to a level's log write, by level.
LogLocation g_levelLocations[SecrecyLevelCount];
thread_local int t_logLevel = -1;
QMutex g_forcedMutex;
LogLocation g_forcedLocation;

_CDebugContext* context()
{
    _CDebugContext* current = g_context.load();
    if (current)
        return current;
    auto* made = new _CDebugContext;
    if (g_context.compare_exchange_strong(current, made))
        return made;
    delete made;
    return current;
}

// The calling thread's entry, registered when it has none; under the context mutex.
_CDebugThread* threadEntry(_CDebugContext* shared)
{
    QThread* current = QThread::currentThread();
    _CDebugThread* free = nullptr;
    for (_CDebugThread* entry : qAsConst(shared->threads)) {
        if (entry->thread == current)
            return entry;
        if (!free && !entry->thread)
            free = entry;
    }
    if (free) {
        free->thread = current;
        return free;
    }
    auto* entry = new _CDebugThread;
    entry->thread = current;
    shared->threads.append(entry);
    entry->number = shared->threads.size();
    return entry;
}

QString sourceColumn(const QString& source)
{
    if (source.size() <= SourceWidth)
        return source.rightJustified(SourceWidth, QLatin1Char(' '));
    return source.left(SourceWidth - 3) + QStringLiteral("...");
}

// Line feeds start continuation lines, and tabs and line ends stay; any other control
// character, as in a name a peer sent, is written escaped.
QString loggedText(const QString& text)
{
    return escapedControls(text, QStringLiteral("\n\r\t"));
}

QByteArrayList buildLines(const QString& source, const QString& text, int threadNumber)
{
    const QString time = QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
    const QString indent(threadNumber * IndentWidth, QLatin1Char(' '));
    const QString continuation = QString(12, QLatin1Char(' ')) + QLatin1Char(' ') + QString(SourceWidth, QLatin1Char(' '));
    QByteArrayList lines;
    bool first = true;
    for (const QString& part : text.split(QLatin1Char('\n'))) {
        if (part.isEmpty()) {
            lines.append(QByteArrayLiteral("\r\n"));
            continue;
        }
        const QString head = first ? time + QLatin1Char(' ') + sourceColumn(source) : continuation;
        lines.append((head + indent + part + QStringLiteral("\r\n")).toUtf8());
        first = false;
    }
    return lines;
}

// Lines that could not reach the file since the last one that did; reported on the
// Qt message output at once, then at most once a minute.
struct LostLines
{
    qint64 count = 0;
    QElapsedTimer sinceReport;
    bool silent = false; // another log is tried next

    void add(qint64 lines, const QString& path, const QString& error)
    {
        count += lines;
        if (silent || (sinceReport.isValid() && sinceReport.elapsed() < LostReportIntervalMs))
            return;
        sinceReport.start();
        qWarning().noquote() << QStringLiteral("Не удалось записать в лог %1: %2. Потеряно строк: %3").arg(path, error).arg(count);
    }
};

// An existing or new log file, never through a link, a hard link or another account's
// file planted in the log folder (see Platform::FolderHandle::open), and its size. A
// file this process has just made, still empty, gets the configured mode rather than
// the umask's. -1 with *refusal saying why.
int openLogFile(const Platform::FolderHandle& folder, const QByteArray& name, int filePermissions, off_t* size,
                QString* refusal)
{
    const mode_t mode = modeFromPermissions(filePermissions) & 0777;
    struct stat info {};
    const int fd = folder.open(name, O_WRONLY | O_APPEND | O_CREAT, Platform::FolderHandle::Expected(), refusal, &info, mode);
    if (fd < 0)
        return -1;
    if (info.st_size == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) != mode
        && !Platform::FolderHandle::setModeOf(fd, mode))
        qWarning() << "Не удалось изменить права доступа для файла:" << QFile::decodeName(name) << qt_error_string();
    *size = info.st_size;
    return fd;
}

// Writes the bytes whole or not at all: what a failed write left of them is cut off
// back to *end, the file's end before them (the size the open found, moved on by each
// write here, which spares a seek per line). On success *end is past them.
bool appendWhole(int fd, const QByteArray& bytes, off_t* end)
{
    qint64 done = 0;
    if (Global::writeWhole(fd, bytes, &done)) {
        *end += off_t(done);
        return true;
    }
    const int error = errno;
    if (done > 0 && ::ftruncate(fd, *end) != 0) {
        // The partial line stays; the next one still starts on a line of its own.
    }
    errno = error;
    return false;
}

// Appends the lines to the log file at path, after the system report when asked for
// and the file is empty, and after a note of the lines lost before. Lines that do not
// fit are counted as lost; false when any was.
bool appendLines(const LogLocation& location, const Platform::FolderHandle& folder, QByteArrayList lines, bool withReport,
                 int filePermissions, LostLines& lost)
{
    const QString& path = location.path;
    off_t size = 0;
    QString refusal;
    const int fd = openLogFile(folder, location.fileName, filePermissions, &size, &refusal);
    if (fd < 0) {
        lost.add(lines.size(), path, refusal);
        return false;
    }
    const qint64 lostBefore = lost.count;
    if (lostBefore > 0)
        lines = buildLines(QStringLiteral("Global::debug"), QStringLiteral("Строк лога не записано из-за ошибки записи: %1").arg(lostBefore), 0) + lines;
    bool written = !(withReport && size == 0) || appendWhole(fd, systemReport().toUtf8(), &size);
    int done = 0;
    while (written && done < lines.size()) {
        written = appendWhole(fd, lines.at(done), &size);
        done += written ? 1 : 0;
    }
    const int error = errno;
    ::close(fd);
    if (written) {
        lost = LostLines();
        return true;
    }
    const bool noticeWritten = lostBefore > 0 && done > 0;
    if (noticeWritten)
        lost.count = 0;
    lost.add(lines.size() - done - (lostBefore > 0 && !noticeWritten ? 1 : 0), path, qt_error_string(error));
    return false;
}

LostLines g_lost;
LostLines g_forcedLost;

void logFileServices(const QString& source, const QString& text)
{
    debug(source, text, AlwaysCategory, 0);
}

LogLocation& levelLocation(int level)
{
    LogLocation& location = g_levelLocations[level];
    location.fixedLevel = level;
    return location;
}

// Appends the lines to the location's file; false when they could not go there, counted
// in lost.
bool writeAt(LogLocation& location, const QByteArrayList& lines, int dirPermissions, int filePermissions, LostLines& lost)
{
    const QDate today = QDate::currentDate();
    if (!location.isCurrent(today))
        location.compute(today);
    const Platform::FolderHandle& folder = location.openFolder(dirPermissions);
    if (!folder.isOpen()) {
        lost.add(lines.size(), location.folderPath, QStringLiteral("не удалось создать каталог"));
        return false;
    }
    if (appendLines(location, folder, lines, true, filePermissions, lost))
        return true;
    location.level = -1;
    return false;
}

// Runs under the context mutex: nothing here may log. A thread sent to a level's log
// whose folder cannot take the lines writes them to a higher level's, never to a lower
// one's.
void writeToFile(const QByteArrayList& lines, int logLevel, int dirPermissions, int filePermissions)
{
    if (logLevel < 0) {
        writeAt(g_location, lines, dirPermissions, filePermissions, g_lost);
        return;
    }
    for (int level = logLevel; level < SecrecyLevelCount; ++level) {
        LostLines tried;
        tried.silent = true;
        LostLines& lost = level + 1 < SecrecyLevelCount ? tried : g_lost;
        if (writeAt(levelLocation(level), lines, dirPermissions, filePermissions, lost))
            return;
    }
}

// One entry of already escaped text, echoed unless the flags say no, to the log of the
// level (-1: the process's own).
void writeEntry(int logLevel, const QString& source, const QString& safe, int flags)
{
    _CDebugContext* shared = context();
    // The category only switches the echo: the line goes out as before, without its name.
    if (!(flags & NoEcho) && consoleEcho().isDebugEnabled())
        qDebug().noquote() << source << safe;
    const QByteArrayList lines = buildLines(source, safe, debugThreadNumber());
    const int dirPermissions = configuredDirPermissions();
    const int filePermissions = configuredFilePermissions();
    QMutexLocker lock(&shared->mutex);
    writeToFile(lines, logLevel, dirPermissions, filePermissions);
}

// One bound per log (the process's own, then each level's): a summary counts the lines of
// its own log and goes there, so that nothing of a level's lines reaches another's log.
// Never freed: threads may log while the process ends.
using PeerLines = std::array<std::unique_ptr<CPeerLogSummary>, SecrecyLevelCount + 1>;

CPeerLogSummary& peerLines(int logLevel)
{
    static PeerLines* const summaries = [] {
        auto* made = new PeerLines;
        for (int level = -1; level < SecrecyLevelCount; ++level)
            (*made)[size_t(level + 1)] = std::make_unique<CPeerLogSummary>(
                [level](const QString& text) { writeEntry(level, QStringLiteral("Global::debug"), text, 0); },
                CPeerLogSummary::DefaultFullLines, CPeerLogSummary::DefaultWindowMs, MaxPeerLineKinds);
        return made;
    }();
    return *(*summaries)[size_t(logLevel + 1)];
}

void flushPeerLines()
{
    for (int level = -1; level < SecrecyLevelCount; ++level)
        peerLines(level).flush();
}

} // namespace

void startFoundation()
{
    static const bool started = [] {
        CSettings();
        setFileLog(&logFileServices);
        return true;
    }();
    Q_UNUSED(started)
}

bool categoryEnabled(int category)
{
    if (category <= AlwaysCategory || category > MessagesLockCategory || g_debugAll == 1)
        return true;
    const CategoryKey& entry = Categories[category - 1];
    return CSettings().boolValue(QLatin1String(entry.key), entry.defaultValue);
}

void echoToConsole(bool on)
{
    QLoggingCategory::setFilterRules(on ? QStringLiteral("ormix.log.debug=true") : QStringLiteral("ormix.log.debug=false"));
}

void debug(const QString& source, const QString& text, int category, int flags)
{
    startFoundation();
    context();
    if (!categoryEnabled(category))
        return;
    const QString safe = loggedText(text);
    const QString peer = threadPeer();
    if (peer.isEmpty()) {
        // The summaries of peers gone quiet come out with the next line of any thread.
        flushPeerLines();
        writeEntry(t_logLevel, source, safe, flags);
        return;
    }
    const QString cut = CPeerLogSummary::cutToBytes(safe, PeerLineBytes);
    if (peerLines(t_logLevel).admit(peer, source + QStringLiteral(": ") + cut, source + CPeerLogSummary::kindOf(cut)))
        writeEntry(t_logLevel, source, cut, flags);
}

void forceDebug(const QString& text)
{
    startFoundation();
    const QString time = QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
    QByteArray data;
    bool first = true;
    for (const QString& part : loggedText(text).split(QLatin1Char('\n'))) {
        if (part.isEmpty())
            data += "\r\n";
        else if (first)
            data += QStringLiteral("%1                forceDebug    %2\r\n").arg(time, part).toUtf8();
        else
            data += QStringLiteral("    %1\r\n").arg(part).toUtf8();
        first = first && part.isEmpty();
    }
    QMutexLocker lock(&g_forcedMutex);
    const QDate today = QDate::currentDate();
    if (!g_forcedLocation.isCurrent(today))
        g_forcedLocation.compute(today);
    const Platform::FolderHandle& folder = g_forcedLocation.openFolder(-1);
    if (!folder.isOpen())
        return;
    if (!appendLines(g_forcedLocation, folder, { data }, false, configuredFilePermissions(), g_forcedLost))
        g_forcedLocation.level = -1;
}

void setThreadLogLevel(int level)
{
    t_logLevel = level >= 0 && level < SecrecyLevelCount ? level : -1;
}

int threadLogLevel()
{
    return t_logLevel;
}

void setThreadPeer(const QString& peer)
{
    _CDebugContext* shared = context();
    QMutexLocker lock(&shared->mutex);
    threadEntry(shared)->peer = peer;
}

QString threadPeer()
{
    _CDebugContext* shared = context();
    QMutexLocker lock(&shared->mutex);
    return threadEntry(shared)->peer;
}

void setDebugContext(_CDebugContext* adopted)
{
    g_context = adopted ? adopted : new _CDebugContext;
}

// Made when the process has not logged yet: a plug-in handed it must share it, never
// make one of its own that nobody frees.
_CDebugContext* debugContext()
{
    return context();
}

int debugThreadNumber()
{
    _CDebugContext* shared = context();
    QMutexLocker lock(&shared->mutex);
    return threadEntry(shared)->number;
}

void releaseDebugThread(QThread* thread)
{
    _CDebugContext* shared = context();
    QMutexLocker lock(&shared->mutex);
    for (_CDebugThread* entry : qAsConst(shared->threads)) {
        if (entry->thread == thread) {
            entry->thread = nullptr;
            entry->peer.clear();
            return;
        }
    }
}

} // namespace Global
