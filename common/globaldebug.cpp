/*
 * Writes each module's log lines to a daily file under the current secrecy level's log folder.
 * debug drops lines from disabled categories, echoes them to Qt's output, formats them with a time
 * column and an indent per thread, and appends them while holding the shared context's mutex.
 * forceDebug uses its own mutex and location, so it never touches that context. Thread numbers
 * come from the context's list, and entries freed by releaseDebugThread are handed to the next new
 * thread.
 */
#include "globaldebug.h"

#include "_cdebugcontext.h"
#include "csettings.h"
#include "globalfiles.h"
#include "globalfiles_p.h"
#include "globalformat.h"
#include "globalpaths.h"
#include "globalpaths_p.h"

#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QMutex>
#include <QThread>
#include <QTime>
#include <QtDebug>

#include <atomic>

// The context owns its thread entries and deletes them.
_CDebugContext::~_CDebugContext()
{
    qDeleteAll(threads);
}

namespace Global {

// Shared with the scope tracer: -1 not read yet, 0 off, 1 on.
std::atomic_int g_debugAll { -1 };

namespace {

const int SourceWidth = 25;
const int IndentWidth = 4;

struct CategoryKey
{
    const char* key;
    bool defaultValue;
};

// Indexed by category minus one, so category 1 is the first entry.
const CategoryKey Categories[20] = {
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

// Where a module writes; guarded by the context mutex (or by its own mutex for
// forced lines). Moves on at a day change and after every failure.
struct LogLocation
{
    // -1 means not computed or failed, and forces compute on the next write.
    int level = -1;
    int generation = -1;
    QDate date;
    QDir folder;
    QString path;

    bool isCurrent(const QDate& today) const
    {
        // A new day, a failure or a layout move makes the location stale.
        return level >= 0 && date == today && generation == layoutGeneration();
    }

    void compute(const QDate& today)
    {
        level = currentSecrecyLevel();
        generation = layoutGeneration();
        date = today;
        folder = logDir(level);
        // Builds <application>_<user>_yyyy.MM.dd.log, with the user name passed through
        // safeFileName before it becomes part of the file name.
        path = folder.absoluteFilePath(QStringLiteral("%1_%2_%3.log")
                                           .arg(QCoreApplication::applicationName(),
                                                safeFileName(currentUserName()),
                                                today.toString(QStringLiteral("yyyy.MM.dd"))));
    }

    bool makeFolder()
    {
        if (folder.exists())
            return true;
        if (QDir().mkpath(folder.absolutePath()))
            return true;
        qWarning() << "Не удалось создать каталог для записи лога" << folder.absolutePath();
        // Failure marks the location stale, so the next write tries again from scratch.
        level = -1;
        return false;
    }
};

std::atomic<_CDebugContext*> g_context { nullptr };
LogLocation g_location;
QMutex g_forcedMutex;
LogLocation g_forcedLocation;

_CDebugContext* context()
{
    // The context is created on first use; if two threads race, the loser deletes its own and
    // returns the winner's.
    _CDebugContext* current = g_context.load();
    if (current)
        return current;
    auto* made = new _CDebugContext;
    if (g_context.compare_exchange_strong(current, made))
        return made;
    delete made;
    return current;
}

bool categoryEnabled(int category)
{
    // Numbers outside 1..20, and the debug-all switch when it is 1, always pass.
    if (category < 1 || category > 20 || g_debugAll == 1)
        return true;
    const CategoryKey& entry = Categories[category - 1];
    return CSettings().boolValue(QLatin1String(entry.key), entry.defaultValue);
}

QString sourceColumn(const QString& source)
{
    if (source.size() <= SourceWidth)
        return source.rightJustified(SourceWidth, QLatin1Char(' '));
    // A 30-character source keeps its first 22 characters plus "...", which still fills 25.
    return source.left(SourceWidth - 3) + QStringLiteral("...");
}

QByteArrayList buildLines(const QString& source, const QString& text, int threadNumber)
{
    const QString time = QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
    const QString indent(threadNumber * IndentWidth, QLatin1Char(' '));
    // Twelve spaces match the time "hh:mm:ss.zzz", then one for the separator and 25 for the
    // source column, so continuation lines line up under the text.
    const QString continuation = QString(12, QLatin1Char(' ')) + QLatin1Char(' ') + QString(SourceWidth, QLatin1Char(' '));
    QByteArrayList lines;
    bool first = true;
    for (const QString& part : text.split(QLatin1Char('\n'))) {
        // An empty part becomes a bare line break without time or indent, and it leaves first
        // unchanged, so the time goes on the first non-empty part.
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

bool openForAppend(QFile& file)
{
    // A failed open is tried once more before giving up.
    return file.open(QIODevice::WriteOnly | QIODevice::Append) || file.open(QIODevice::WriteOnly | QIODevice::Append);
}

void writeLine(QFile& file, const QByteArray& line)
{
    qint64 done = file.write(line);
    if (done < 0) {
        qWarning() << "Не удалось записать данные в лог файл. Ошибка записи. " << file.errorString();
        // A failed write marks the location stale, but the rest of the line is still retried up to
        // ten times from its start.
        g_location.level = -1;
        done = 0;
    }
    for (int attempt = 0; attempt < 10 && done < line.size(); ++attempt) {
        const qint64 more = file.write(line.constData() + done, line.size() - done);
        done += qMax<qint64>(more, 0);
    }
}

// Runs under the context mutex: nothing here may log.
void writeToFile(const QByteArrayList& lines, int dirPermissions, int filePermissions)
{
    const QDate today = QDate::currentDate();
    if (!g_location.isCurrent(today))
        g_location.compute(today);
    // Noted before makeFolder creates the folder, so permissions are applied only to a folder made
    // just now.
    const bool folderExisted = g_location.folder.exists();
    if (!g_location.makeFolder())
        return;
    if (!folderExisted && !QFile::setPermissions(g_location.folder.absolutePath(), QFile::Permissions(dirPermissions)))
        qDebug() << "Не удалось изменить права доступа для каталога" << g_location.folder.absolutePath() << qt_error_string();
    QFile file(g_location.path);
    const bool isNew = !file.exists();
    if (!openForAppend(file)) {
        qWarning() << "Ошибка открытия файла для записи:" << file.fileName() << file.errorString();
        g_location.level = -1;
        return;
    }
    // A new file begins with the system report, ahead of its first lines.
    if (isNew)
        file.write(systemReport().toUtf8());
    for (const QByteArray& line : lines)
        writeLine(file, line);
    file.close();
    // Permissions are set after closing and only on a file created by this call.
    if (isNew && !file.setPermissions(QFile::Permissions(filePermissions)))
        qWarning() << "Не удалось изменить права доступа для файла:" << file.fileName() << file.errorString();
}

} // namespace

void debug(const QString& source, const QString& text, int category, int flags)
{
    // Taken before the category check so the context exists for the lock below; the line, thread
    // number and permissions are all gathered before locking, so the locked section does nothing
    // but write.
    _CDebugContext* shared = context();
    if (!categoryEnabled(category))
        return;
    if (!(flags & NoEcho))
        qDebug().noquote() << source << text;
    const QByteArrayList lines = buildLines(source, text, debugThreadNumber());
    const int dirPermissions = configuredDirPermissions();
    const int filePermissions = configuredFilePermissions();
    QMutexLocker lock(&shared->mutex);
    writeToFile(lines, dirPermissions, filePermissions);
}

void forceDebug(const QString& text)
{
    const QString time = QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
    QByteArray data;
    bool first = true;
    for (const QString& part : text.split(QLatin1Char('\n'))) {
        if (part.isEmpty())
            data += "\r\n";
        else if (first)
            data += QStringLiteral("%1                forceDebug    %2\r\n").arg(time, part).toUtf8();
        else
            data += QStringLiteral("    %1\r\n").arg(part).toUtf8();
        // first stays true only while the leading parts are empty, so only the first non-empty
        // part gets the time and the "forceDebug" head.
        first = first && part.isEmpty();
    }
    // Uses its own mutex and location, independent of the shared context.
    QMutexLocker lock(&g_forcedMutex);
    const QDate today = QDate::currentDate();
    if (!g_forcedLocation.isCurrent(today))
        g_forcedLocation.compute(today);
    if (!g_forcedLocation.makeFolder())
        return;
    QFile file(g_forcedLocation.path);
    if (openForAppend(file))
        file.write(data);
}

void setDebugContext(_CDebugContext* adopted)
{
    g_context = adopted ? adopted : new _CDebugContext;
}

_CDebugContext* debugContext()
{
    return g_context;
}

int debugThreadNumber()
{
    _CDebugContext* shared = context();
    QThread* current = QThread::currentThread();
    QMutexLocker lock(&shared->mutex);
    _CDebugThread* free = nullptr;
    // Returns the caller's existing number; otherwise the first freed entry is reused.
    for (_CDebugThread* entry : qAsConst(shared->threads)) {
        if (entry->thread == current)
            return entry->number;
        if (!free && !entry->thread)
            free = entry;
    }
    if (free) {
        free->thread = current;
        return free->number;
    }
    auto* entry = new _CDebugThread;
    entry->thread = current;
    shared->threads.append(entry);
    // Numbers start at 1 and follow list position, so the second thread registered gets 2 and an
    // 8-space indent.
    entry->number = shared->threads.size();
    return entry->number;
}

void releaseDebugThread(QThread* thread)
{
    _CDebugContext* shared = context();
    QMutexLocker lock(&shared->mutex);
    for (_CDebugThread* entry : qAsConst(shared->threads)) {
        if (entry->thread == thread) {
            // The entry stays in the list with its number, for reuse by another thread.
            entry->thread = nullptr;
            return;
        }
    }
}

} // namespace Global
