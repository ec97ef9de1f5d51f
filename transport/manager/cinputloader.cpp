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

#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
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
    while (m_timer.isActive() && m_seen < StartFolders)
        advance();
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

void CInputLoader::listLevel()
{
    const QDir input = Global::inputMessagesDir(m_level);
    m_folder = Global::openFolderAt(input.absolutePath());
    m_pending = m_loader.messageFolders(input, MessageDirInput);
    std::reverse(m_pending.begin(), m_pending.end());
    m_listed = true;
}

// A folder the operator removed since the listing is no message to report. Looked at
// through the level's input/ held open: a walk from the tree's root per message would
// cost more than the message's record.
void CInputLoader::indexFolder(const QString& path)
{
    ++m_seen;
    struct stat info {};
    if (!m_folder.isOpen() || !m_folder.stat(QFile::encodeName(QFileInfo(path).fileName()), &info))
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
