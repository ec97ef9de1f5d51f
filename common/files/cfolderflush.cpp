#include "cfolderflush.h"

#include "cstagetimes.h"
#include "globalfiles_p.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

thread_local CFolderFlush* t_scope = nullptr;

// A pipe planted in a data tree opens without waiting for a writer.
bool syncPath(const QString& path, int flags)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool synced = false;
    {
        CStageTimes::Scope flush(CStageTimes::Disk);
        synced = ::fsync(fd) == 0;
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

} // namespace

CFolderFlush::CFolderFlush()
{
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
        if (syncFolder(folder) || errno == ENOENT)
            continue;
        Global::logFileEvent(QStringLiteral("Global"),
                             QStringLiteral("Не удалось сбросить на диск каталог %1. %2").arg(folder, qt_error_string(errno)));
        result = false;
    }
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
    return syncPath(folder, O_RDONLY | O_DIRECTORY);
}

bool CFolderFlush::syncFile(const QString& path)
{
    return syncPath(path, O_RDONLY | O_NOFOLLOW);
}
