#include "folderhandle.h"

#include "peeridentity.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

const int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A folder this account may pass through but not list is still held, for walking.
int openFolder(int from, const char* name, int flags)
{
    const int fd = ::openat(from, name, flags);
    if (fd >= 0 || errno != EACCES)
        return fd;
    return ::openat(from, name, (flags & ~O_RDONLY) | O_PATH);
}

// Whether the account could have made a file in the folder: root, the folder's owner,
// this process's own account (only root gives a file to another), or an account its
// group or other bits let write there.
bool mayWriteIn(const struct stat& folder, uid_t user)
{
    if (user == 0 || user == folder.st_uid || user == ::geteuid())
        return true;
    if (userGroupIds(user).contains(uint(folder.st_gid)))
        return (folder.st_mode & S_IWGRP) != 0;
    return (folder.st_mode & S_IWOTH) != 0;
}

// Why a file opened in the folder is not one of its own; 0 when it is. A file of the
// folder's own was made there by an account that may write it, or for an account by
// root, in the folder's group.
int foreignness(const struct stat& file, const struct stat& folder)
{
    if (!S_ISREG(file.st_mode))
        return EINVAL;
    if (file.st_nlink != 1)
        return EMLINK;
    return file.st_gid == folder.st_gid || mayWriteIn(folder, file.st_uid) ? 0 : EPERM;
}

} // namespace

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : m_fd(other.m_fd)
{
    other.m_fd = -1;
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

FolderHandle::~FolderHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

FolderHandle FolderHandle::openTrusted(const QString& path)
{
    return FolderHandle(openFolder(AT_FDCWD, QFile::encodeName(path).constData(), FolderFlags & ~O_NOFOLLOW));
}

FolderHandle FolderHandle::folder(const QByteArray& name) const
{
    if (!isPlainName(name)) {
        errno = EINVAL;
        return FolderHandle();
    }
    return FolderHandle(openFolder(m_fd, name.constData(), FolderFlags));
}

FolderHandle FolderHandle::walk(const QList<QByteArray>& names) const
{
    FolderHandle current(m_fd < 0 ? -1 : ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0));
    for (const QByteArray& name : names) {
        if (!current.isOpen())
            break;
        current = current.folder(name);
    }
    return current;
}

FolderHandle FolderHandle::makeFolder(const QByteArray& name, mode_t mode) const
{
    if (!isPlainName(name)) {
        errno = EINVAL;
        return FolderHandle();
    }
    if (::mkdirat(m_fd, name.constData(), mode) != 0)
        return FolderHandle();
    return folder(name);
}

int FolderHandle::createFile(const QByteArray& name, mode_t mode) const
{
    if (!isPlainName(name)) {
        errno = EINVAL;
        return -1;
    }
    return ::openat(m_fd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int FolderHandle::openFile(const QByteArray& name, int flags, mode_t mode) const
{
    if (!isPlainName(name)) {
        errno = EINVAL;
        return -1;
    }
    return ::openat(m_fd, name.constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int FolderHandle::openOwnFile(const QByteArray& name, int flags, struct stat* info, mode_t mode) const
{
    const int fd = openFile(name, flags | O_NONBLOCK, mode);
    if (fd < 0)
        return -1;
    struct stat file {};
    struct stat folder {};
    int error = ::fstat(fd, &file) == 0 && stat(&folder) ? foreignness(file, folder) : errno;
    if (error == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    if (info)
        *info = file;
    return fd;
}

bool FolderHandle::stat(const QByteArray& name, struct stat* info) const
{
    if (!isPlainName(name)) {
        errno = EINVAL;
        return false;
    }
    return ::fstatat(m_fd, name.constData(), info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool FolderHandle::stat(struct stat* info) const
{
    return ::fstat(m_fd, info) == 0;
}

bool FolderHandle::setOwner(uid_t user, gid_t group, mode_t mode) const
{
    return ::fchown(m_fd, user, group) == 0 && ::fchmod(m_fd, mode) == 0;
}

bool FolderHandle::setMode(mode_t mode) const
{
    return ::fchmod(m_fd, mode) == 0;
}

bool FolderHandle::entries(QList<QByteArray>* names) const
{
    const int fd = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return false;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names->append(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(listing);
    errno = error;
    return error == 0;
}

bool FolderHandle::remove(const QByteArray& name) const
{
    if (!isPlainName(name)) {
        errno = EINVAL;
        return false;
    }
    return ::unlinkat(m_fd, name.constData(), 0) == 0 || errno == ENOENT;
}

bool FolderHandle::removeTree(const QByteArray& name) const
{
    const FolderHandle sub = folder(name);
    if (!sub.isOpen()) {
        if (errno == ENOENT)
            return true;
        // A link (or a file) where a folder was: the entry goes, its target stays.
        return (errno == ELOOP || errno == ENOTDIR) && remove(name);
    }
    if (!sub.clear())
        return false;
    return ::unlinkat(m_fd, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool FolderHandle::clear() const
{
    QList<QByteArray> names;
    if (!entries(&names))
        return false;
    bool cleared = true;
    for (const QByteArray& name : qAsConst(names)) {
        struct stat info {};
        if (!stat(name, &info))
            continue;
        if (S_ISDIR(info.st_mode) ? removeTree(name) : remove(name) || (errno == EISDIR && removeTree(name)))
            continue;
        cleared = false;
    }
    return cleared;
}

bool FolderHandle::sync() const
{
    return ::fsync(m_fd) == 0;
}

bool isPlainName(const QByteArray& name)
{
    if (name.isEmpty() || name == "." || name == "..")
        return false;
    for (const char c : name) {
        if (c == '/' || uchar(c) < 0x20 || uchar(c) == 0x7F)
            return false;
    }
    return true;
}

} // namespace Platform
