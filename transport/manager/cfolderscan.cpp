/*
 * Polls each level's output and tasks-to-transport folders on a timer and hands the queue loader
 * any entry nobody announced. baseline builds the Folder list and records what each folder lists
 * now, without loading anything. Each timer tick, scan retries the loader's waiting tasks under
 * the daemon mutex. It then rechecks entries loaded earlier but not held, and relists each folder
 * whose change time moved. take loads an entry; when the loader still does not hold it, the
 * entry's change time goes into waiting, so retryWaiting reloads it only after it changes again.
 */
#include "cfolderscan.h"

#include "cabstractmanagerowner.h"
#include "cdaemonlocker.h"
#include "cloglevelscope.h"
#include "cqueueloader.h"
#include "csettings.h"
#include "cstagingfolders.h"
#include "global.h"
#include "globalfiledescriptors.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <sys/stat.h>

namespace {

const QString Source = QStringLiteral("CConnectionManager");
// What changed more recently may still be in the writing.
const qint64 SettleMs = 2000;

// Both fields must match exactly, so a change time that differs only in nanoseconds still counts
// as a change.
bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool isRecent(const timespec& time)
{
    // Example: tv_sec 100 and tv_nsec 250000000 give 100250 ms; with the clock at 101000 ms, 750
    // ms have passed, under SettleMs, so the entry is recent. A time ahead of the clock gives a
    // negative difference and also counts as recent.
    const qint64 ms = qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
    return QDateTime::currentMSecsSinceEpoch() - ms < SettleMs;
}

} // namespace

CFolderScan::CFolderScan(CAbstractManagerOwner* owner, CQueueLoader& loader)
    : m_owner(owner)
    , m_loader(loader)
{
    connect(&m_timer, &QTimer::timeout, this, &CFolderScan::scan);
}

void CFolderScan::baseline()
{
    // Rebuilt from scratch, so the seen and waiting sets of an earlier baseline are dropped; each
    // level adds its output folder first, then its tasks folder.
    m_folders.clear();
    for (int level = 0; level < m_owner->secrecyLevelsCount(); ++level) {
        for (const bool tasks : { false, true }) {
            Folder folder;
            folder.dir = tasks ? Global::tasksToTransportDir(level) : Global::outputMessagesDir(level);
            folder.level = level;
            folder.tasks = tasks;
            // With load false the listing only fills seen, so the next scan does not take again
            // what the following load reads.
            look(folder, false);
            m_folders.append(folder);
        }
    }
}

void CFolderScan::start()
{
    m_timer.start(CSettings().intValue(QStringLiteral("Details/transportFolderScanInterval"), 20000, 1000, 60000));
}

void CFolderScan::stop()
{
    m_timer.stop();
}

void CFolderScan::scan()
{
    {
        // Only the retry of waiting tasks needs the mutex here; holds and the loader's load calls
        // take it for themselves.
        CDaemonLocker lock(m_owner->mutex());
        m_loader.retryWaitingTasks();
    }
    for (Folder& folder : m_folders) {
        // Waiting entries are rechecked before the listing, so a settled change is taken at once;
        // look then drops waiting names no longer listed.
        retryWaiting(folder);
        look(folder, true);
    }
    for (int level = 0; level < m_owner->secrecyLevelsCount(); ++level)
        CStagingFolders::removeAbandoned(level);
}

bool CFolderScan::isTaken(const Folder& folder, const QString& name) const
{
    // A message folder's name is exactly eight digits; a task is any name ending in ".task".
    static const QRegularExpression MessageName(QStringLiteral("\\A\\d{8}\\z"));
    return folder.tasks ? name.endsWith(QLatin1String(".task")) : MessageName.match(name).hasMatch();
}

// Only the folder's own status is asked when nothing changed.
void CFolderScan::look(Folder& folder, bool load)
{
    const Platform::FolderHandle handle = Global::openFolderAt(folder.dir.absolutePath());
    struct stat self {};
    // Returns with no state changed when the folder cannot be opened or statted, or when its
    // change time equals the last listing's and that listing was not marked to be redone.
    if (!handle.isOpen() || !handle.stat(&self) || (!folder.listAgain && sameTime(self.st_ctim, folder.changed)))
        return;
    QList<QByteArray> names;
    // A failed listing keeps the old change time, so the next look tries again.
    if (!handle.entries(&names))
        return;
    folder.changed = self.st_ctim;
    // A folder changed less than SettleMs ago is listed again next time, even if its change time
    // stays the same.
    folder.listAgain = isRecent(self.st_ctim);
    QSet<QString> seen;
    for (const QByteArray& raw : qAsConst(names)) {
        const QString name = QFile::decodeName(raw);
        if (!isTaken(folder, name))
            continue;
        // Names already in the last listing are carried over with no stat and no load.
        if (folder.seen.contains(name)) {
            seen.insert(name);
            continue;
        }
        struct stat info {};
        if (!handle.stat(raw, &info))
            continue;
        // A recent entry stays out of seen, so the next listing treats it as new; listAgain makes
        // that listing happen.
        if (isRecent(info.st_ctim)) {
            folder.listAgain = true;
            continue;
        }
        seen.insert(name);
        // Only a regular file is loaded for tasks and only a folder for messages; an entry of the
        // wrong kind is still recorded in seen, so it is skipped until it disappears.
        if (load && (folder.tasks ? S_ISREG(info.st_mode) : S_ISDIR(info.st_mode)))
            take(folder, name, info.st_ctim);
    }
    folder.seen = seen;
    for (auto it = folder.waiting.begin(); it != folder.waiting.end();)
        it = seen.contains(it.key()) ? std::next(it) : folder.waiting.erase(it);
}

void CFolderScan::retryWaiting(Folder& folder)
{
    // Collected first and taken after the loop, because take inserts into waiting while this loop
    // erases from it.
    QHash<QString, timespec> changed;
    for (auto it = folder.waiting.begin(); it != folder.waiting.end();) {
        struct stat info {};
        // An entry that no longer exists stops waiting.
        if (!Global::entryStatus(folder.dir.absoluteFilePath(it.key()), &info)) {
            it = folder.waiting.erase(it);
        } else if (!sameTime(info.st_ctim, it.value()) && !isRecent(info.st_ctim)) {
            changed.insert(it.key(), info.st_ctim);
            it = folder.waiting.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = changed.cbegin(); it != changed.cend(); ++it)
        take(folder, it.key(), it.value());
}

void CFolderScan::take(Folder& folder, const QString& name, const timespec& changed)
{
    const QString path = folder.dir.absoluteFilePath(name);
    // An entry the loader already holds, such as one announced in the normal way, is neither
    // loaded twice nor logged.
    if (holds(folder, path))
        return;
    {
        // The log line goes to the entry's level only.
        const CLogLevelScope scope(folder.level);
        Global::debug(Source, folder.tasks ? QStringLiteral("Найдена задача '%1', о которой транспорт не был уведомлен").arg(path)
                                           : QStringLiteral("Найдено сообщение %1, о котором транспорт не был уведомлен").arg(path),
                      0);
    }
    if (folder.tasks)
        m_loader.newTask(path);
    else
        m_loader.loadNewMessage(MessageDirOutput, path);
    // Checked again after the load: an entry that failed or was refused waits with its change
    // time, and retryWaiting takes it again only after it changes.
    if (!holds(folder, path))
        folder.waiting.insert(name, changed);
}

bool CFolderScan::holds(const Folder& folder, const QString& path) const
{
    // Takes the daemon mutex for this query alone.
    CDaemonLocker lock(m_owner->mutex());
    return folder.tasks ? m_loader.holdsTaskFile(path) : m_loader.holdsMessageFolder(path);
}
