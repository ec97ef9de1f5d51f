#include "cpinnedpath.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CPinnedPath::~CPinnedPath()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString CPinnedPath::pin(const QString& path)
{
    const QFileInfo target(path);
    m_name = target.fileName();
    m_fd = ::open(QFile::encodeName(target.absolutePath()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return m_fd < 0 ? qt_error_string(errno) : QString();
}

QString CPinnedPath::folder() const
{
    if (m_fd < 0)
        return QString();
    return QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(m_fd));
}

QString CPinnedPath::path() const
{
    return QStringLiteral("/proc/self/fd/%1/%2").arg(m_fd).arg(m_name);
}

bool CPinnedPath::isLink() const
{
    struct stat info;
    return ::fstatat(m_fd, QFile::encodeName(m_name).constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

bool CPinnedPath::isLink(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool CPinnedPath::statFolder(struct stat* info) const
{
    return m_fd >= 0 && ::fstat(m_fd, info) == 0;
}
