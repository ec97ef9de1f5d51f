/*
 * Collects, per thread, the folders whose flush safe saves hand over through defer(), and fsyncs
 * each once when flush() runs or the scope ends; take() drops a folder whose publisher flushes it.
 */
#include "cfolderflush.h"

#include "cstagetimes.h"
#include "globalfiledescriptors.h"
#include "globalfiles_p.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

thread_local CFolderFlush* t_scope = nullptr;

bool syncDescriptor(int fd)
{
    CStageTimes::Scope flush(CStageTimes::Disk);
    return ::fsync(fd) == 0;
}

} // namespace

CFolderFlush::CFolderFlush()
{
    // A nested scope stays out of charge: defer() and take() reach the outer scope's list, so this
    // one's flush() finds nothing.
    if (t_scope)
        return;
    t_scope = this;
    m_inCharge = true;
}

CFolderFlush::~CFolderFlush()
{
    flush();
    if (m_inCharge)
        t_scope = nullptr;
}

bool CFolderFlush::flush()
{
    bool result = true;
    for (const QString& folder : qAsConst(m_folders)) {
        // A folder removed since it was saved into (ENOENT) counts as flushed, not as a failure.
        if (syncFolder(folder) || errno == ENOENT)
            continue;
        Global::logFileEvent(QStringLiteral("Global"),
                             QStringLiteral("Не удалось сбросить на диск каталог %1. %2").arg(folder, qt_error_string(errno)));
        result = false;
    }
    // Cleared even after a failure, so a failed folder is not retried by the destructor's flush.
    m_folders.clear();
    return result;
}

bool CFolderFlush::defer(const QString& folder)
{
    if (!t_scope)
        return false;
    if (!t_scope->m_folders.contains(folder))
        t_scope->m_folders.append(folder);
    return true;
}

void CFolderFlush::take(const QString& folder)
{
    if (t_scope)
        t_scope->m_folders.removeAll(folder);
}

bool CFolderFlush::syncFolder(const QString& folder)
{
    const Platform::FolderHandle held = Global::openFolderAt(folder);
    return held.isOpen() && syncDescriptor(held.descriptor());
}

bool CFolderFlush::syncFile(const QString& path)
{
    const int fd = Global::openRegularFile(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool synced = syncDescriptor(fd);
    // Kept across close() so the caller sees fsync's errno.
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}
