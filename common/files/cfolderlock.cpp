/*
 * Takes an exclusive flock on the held folder, polling until it is won, an error, or the time is
 * up.
 */
#include "cfolderlock.h"

#include <QElapsedTimer>
#include <QThread>

#include <cerrno>
#include <sys/file.h>

CFolderLock::CFolderLock(const Platform::FolderHandle& folder)
    : m_folder(folder)
{
    if (!m_folder.isOpen())
        return;
    QElapsedTimer clock;
    clock.start();
    // Retries every 10 ms only while the lock is busy; any other error gives up at once.
    while (::flock(m_folder.descriptor(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || clock.elapsed() >= WaitMs)
            return;
        QThread::msleep(10);
    }
    m_held = true;
}

CFolderLock::~CFolderLock()
{
    if (m_held)
        ::flock(m_folder.descriptor(), LOCK_UN);
}
