#include "cinputloader.h"

#include "cabonentqueues.h"
#include "cabstractmanagerowner.h"
#include "ccleanstop.h"
#include "cdaemonlocker.h"
#include "cloglevelscope.h"
#include "cqueueloader.h"
#include "creceivedrestore.h"
#include "global.h"
#include "globalfiledescriptors.h"
#include "levelentries.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

CInputLoader::CInputLoader(CAbstractManagerOwner* owner, CQueueLoader& loader, CAbonentQueues& queues)
    : m_owner(owner)
    , m_loader(loader)
    , m_queues(queues)
{
    m_timer.setInterval(0);
    connect(&m_timer, &QTimer::timeout, this, &CInputLoader::step);
}

void CInputLoader::start()
{
    m_unclean = !CCleanStop::lastRunStoppedInOrder();
    m_level = 0;
    m_listed = false;
    m_pending.clear();
    m_indexed = 0;
    m_seen = 0;
    m_queues.m_indexingInput = true;
    m_timer.start();
    while (m_timer.isActive() && m_seen < StartFolders && (m_listed || fewFolders()))
        advance();
}

// Told by the link count of the level's input/ (two and one for each folder in it),
// without a listing; a file system that does not count them says "many".
bool CInputLoader::fewFolders() const
{
    if (m_level >= m_owner->secrecyLevelsCount())
        return true;
    struct stat info {};
    if (!Global::entryStatus(Global::inputMessagesDir(m_level).absolutePath(), &info))
        return errno == ENOENT;
    return info.st_nlink >= 2 && info.st_nlink - 2 <= nlink_t(StartFolders);
}

void CInputLoader::finishNow()
{
    while (m_timer.isActive())
        advance();
}

void CInputLoader::stop()
{
    m_timer.stop();
}

void CInputLoader::step()
{
    CDaemonLocker lock(m_owner->mutex());
    advance();
}

// Folders until the step's time is out, at least one; a level's listing is a step of its own.
void CInputLoader::advance()
{
    if (m_level >= m_owner->secrecyLevelsCount()) {
        finish();
        return;
    }
    const CLogLevelScope scope(m_level);
    if (!m_listed) {
        listLevel();
        return;
    }
    QElapsedTimer clock;
    clock.start();
    for (int done = 0; !m_pending.isEmpty() && (done == 0 || clock.elapsed() < StepMs); ++done)
        indexFolder(m_pending.takeLast());
    if (!m_pending.isEmpty())
        return;
    CQueueLoader::reportLoaded(MessageDirInput, m_indexed);
    m_folder = Platform::FolderHandle();
    ++m_level;
    m_listed = false;
    m_indexed = 0;
}

// Only the names: each entry is looked at when its turn comes, so that the listing costs
// little whatever input/ holds.
void CInputLoader::listLevel()
{
    m_input = Global::inputMessagesDir(m_level);
    m_folder = Global::openFolderAt(m_input.absolutePath());
    m_pending = LevelEntries::listNames(m_folder, m_input);
    std::reverse(m_pending.begin(), m_pending.end());
    m_listed = true;
}

// An entry the operator removed since the listing is no message to report. Looked at
// through the level's input/ held open: a walk from the tree's root per message would
// cost more than the message's record.
void CInputLoader::indexFolder(const QByteArray& name)
{
    ++m_seen;
    LevelEntries::Entry entry { QFile::decodeName(name), {} };
    if (!m_folder.stat(name, &entry.info))
        return;
    const QString path = m_loader.messageFolder(m_input, entry, MessageDirInput);
    if (path.isEmpty())
        return;
    const CQueueLoader::TransmitMessagePtr message = m_loader.loadPlaced(path, MessageDirInput, &m_folder);
    if (!message)
        return;
    ++m_indexed;
    CReceivedRestore::restore(message->message, message->level(), m_unclean);
}

// The tasks that waited for the index are loaded now.
void CInputLoader::finish()
{
    m_timer.stop();
    m_queues.m_indexingInput = false;
    m_loader.retryWaitingTasks();
}
