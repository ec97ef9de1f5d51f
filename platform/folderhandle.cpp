#include "folderhandle.h"

#include "accountaccess.h"
#include "namewatch.h"
#include "peeridentity.h"
#include "useraccount.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace Platform {

namespace {

const int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Sub-folders a removal keeps noted at once: a listing beyond them waits for the next one.
const int MaxFoldersPerPass = 256;
const int MaxWaitingNameBytes = 256 * 1024;

// A folder this account may pass through but not list is still held, for walking.
int openFolder(int from, const char* name, int flags)
{
    const int fd = ::openat(from, name, flags);
    if (fd >= 0 || errno != EACCES)
        return fd;
    return ::openat(from, name, (flags & ~O_RDONLY) | O_PATH);
}

// Whether the file of that status, with one name more than it should have, has it only
// for a moment as the copy a save of its own keeps beside it in the folder: no name
// outside the folder, which a reader with root's rights would follow to another
// account's file.
bool hasSavedCopy(const FolderHandle& folder, const QByteArray& name, const struct stat& info)
{
    for (const char* suffix : { ".old", ".new" }) {
        struct stat copy {};
        if (folder.stat(name + suffix, &copy) && copy.st_dev == info.st_dev && copy.st_ino == info.st_ino)
            return true;
    }
    return false;
}

bool reads(int flags)
{
    return (flags & O_ACCMODE) == O_RDONLY && !(flags & O_TRUNC);
}

// Why the entry of that status, at name in the folder, has not the link count expected
// (see FolderHandle::open); empty when it has.
QString linksRefusal(const FolderHandle& folder, const QByteArray& name, const struct stat& named, int flags,
                     const FolderHandle::Expected& expected)
{
    if (expected.links == 0 || S_ISDIR(named.st_mode) || named.st_nlink == expected.links
        || (reads(flags) && named.st_nlink == expected.links + 1 && hasSavedCopy(folder, name, named)))
        return QString();
    errno = EACCES;
    return named.st_nlink > expected.links ? QStringLiteral("у файла есть другие имена (жесткие ссылки)")
                                           : QStringLiteral("у файла %1 имен, а не %2").arg(named.st_nlink).arg(expected.links);
}

QString accountText(uint id)
{
    const QString name = accountName(id);
    return name.isEmpty() ? QString::number(id) : name;
}

QString groupText(uint id)
{
    const QString name = groupName(id);
    return name.isEmpty() ? QString::number(id) : name;
}

// Why an entry of that status is not of the kind expected; empty when it is. errno
// gets what open(2) would say of it.
QString kindRefusal(const struct stat& info, mode_t type)
{
    const mode_t kind = info.st_mode & S_IFMT;
    if (kind == type || (type == 0 && kind != S_IFLNK))
        return QString();
    if (kind == S_IFLNK) {
        errno = ELOOP;
        return QStringLiteral("на его месте символьная ссылка");
    }
    errno = kind == S_IFDIR ? EISDIR : type == S_IFDIR ? ENOTDIR : EACCES;
    return type == S_IFDIR ? QStringLiteral("это не каталог") : QStringLiteral("это не обычный файл");
}

// Why what is open is not whose the expectation says, in the held folder; empty when it
// is. The folder is looked at only for a file that neither root nor this account made.
QString ownerRefusal(const struct stat& file, const FolderHandle& held, const FolderHandle::Expected& expected)
{
    struct stat folder {};
    switch (expected.owner) {
    case FolderHandle::Expected::Anyone:
        return QString();
    case FolderHandle::Expected::FoldersOwn:
        if (file.st_uid == 0 || file.st_uid == ::geteuid())
            return QString();
        if (!held.stat(&folder))
            return qt_error_string(errno);
        errno = EACCES;
        if (file.st_gid == folder.st_gid || AccountAccess::permits(held, file.st_uid, userGroupIds(file.st_uid), W_OK | X_OK))
            return QString();
        return QStringLiteral("владелец файла не может писать в его каталог");
    case FolderHandle::Expected::Account:
        errno = EACCES;
        if (file.st_uid == expected.id)
            return QString();
        return QStringLiteral("файл принадлежит %1, а не %2").arg(accountText(file.st_uid), accountText(expected.id));
    case FolderHandle::Expected::Group:
        errno = EACCES;
        if (file.st_gid == expected.id)
            return QString();
        return QStringLiteral("файл в группе %1, а не %2").arg(groupText(file.st_gid), groupText(expected.id));
    }
    return QString();
}

// The end of a change made through fd (-1: not opened, *refusal says why): the
// system's text of a failed change.
bool closeAfter(int fd, bool done, QString* refusal)
{
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (fd >= 0 && !done && refusal)
        *refusal = qt_error_string(error);
    errno = error;
    return done;
}

} // namespace

// One removal: the levels from the folder being emptied down to the one being worked
// on, of which only the deepest MaxHeldFolders hold their descriptor. Names come from
// the folders' own listings, so they are single components whatever they hold.
class _CTreeRemoval
{
public:
    explicit _CTreeRemoval(const std::function<bool()>& goOn)
        : m_goOn(goOn)
    {
    }

    // Empties the folder; false with errno at the first failure.
    bool empty(FolderHandle folder);

private:
    struct Level
    {
        FolderHandle folder; // closed while far above the deepest level
        dev_t device;
        ino_t inode;
        QByteArray name;           // in the level above
        QList<QByteArray> folders; // found by the last listing, still to go into
    };

    bool enter(FolderHandle folder, const QByteArray& name);
    bool leave();
    bool pass(Level& level);
    bool removeEntry(Level& level, const QByteArray& name, unsigned char type);
    bool step();

    const std::function<bool()>& m_goOn;
    std::vector<Level> m_levels;
    size_t m_firstHeld = 0; // the levels from here down hold their descriptor
    int m_waitingBytes = 0; // of the names in every level's folders
};

bool _CTreeRemoval::empty(FolderHandle folder)
{
    if (!enter(std::move(folder), QByteArray()))
        return false;
    for (;;) {
        Level& level = m_levels.back();
        if (level.folders.isEmpty() && !pass(level))
            return false;
        if (level.folders.isEmpty()) {
            if (m_levels.size() == 1)
                return true;
            if (!leave())
                return false;
            continue;
        }
        const QByteArray name = level.folders.takeFirst();
        m_waitingBytes -= name.size();
        FolderHandle sub(openFolder(level.folder.descriptor(), name.constData(), FolderFlags));
        if (sub.isOpen()) {
            if (!enter(std::move(sub), name))
                return false;
        } else if (errno == ELOOP || errno == ENOTDIR) {
            // Swapped for a link or a file meanwhile: the entry goes, never what it leads to.
            if (::unlinkat(level.folder.descriptor(), name.constData(), 0) != 0 && errno != ENOENT)
                return false;
        } else if (errno != ENOENT) {
            return false;
        }
    }
}

bool _CTreeRemoval::enter(FolderHandle folder, const QByteArray& name)
{
    if (m_levels.size() > size_t(FolderHandle::MaxRemovalDepth)) {
        errno = ENAMETOOLONG;
        return false;
    }
    struct stat info {};
    if (!folder.stat(&info))
        return false;
    m_levels.push_back({ std::move(folder), info.st_dev, info.st_ino, name, {} });
    if (m_levels.size() - m_firstHeld > size_t(FolderHandle::MaxHeldFolders))
        m_levels[m_firstHeld++].folder = FolderHandle();
    return true;
}

// The deepest level is empty and goes from the level above, which is opened again
// through ".." when it was let go of: a folder moved meanwhile is not that level.
bool _CTreeRemoval::leave()
{
    const Level child = std::move(m_levels.back());
    m_levels.pop_back();
    Level& parent = m_levels.back();
    if (!parent.folder.isOpen()) {
        parent.folder = child.folder.parent();
        struct stat info {};
        if (!parent.folder.isOpen() || !parent.folder.stat(&info))
            return false;
        if (info.st_dev != parent.device || info.st_ino != parent.inode) {
            errno = ESTALE;
            return false;
        }
        m_firstHeld = m_levels.size() - 1;
    }
    if (!step())
        return false;
    return ::unlinkat(parent.folder.descriptor(), child.name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Removes every entry of the level's folder that is not a folder, and notes the
// sub-folders, as many as the walk may keep waiting at once.
bool _CTreeRemoval::pass(Level& level)
{
    const int fd = ::openat(level.folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!listing) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        errno = error;
        return false;
    }
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            error = errno;
            break;
        }
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (!removeEntry(level, name, entry->d_type)) {
            error = errno;
            break;
        }
        if (level.folders.size() >= MaxFoldersPerPass || (!level.folders.isEmpty() && m_waitingBytes >= MaxWaitingNameBytes))
            break;
    }
    ::closedir(listing);
    errno = error;
    return error == 0;
}

bool _CTreeRemoval::removeEntry(Level& level, const QByteArray& name, unsigned char type)
{
    if (!step())
        return false;
    const int fd = level.folder.descriptor();
    if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::fstatat(fd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT;
        type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
    }
    if (type != DT_DIR) {
        if (::unlinkat(fd, name.constData(), 0) == 0 || errno == ENOENT)
            return true;
        // A folder now: it is gone into like the others.
        if (errno != EISDIR)
            return false;
    }
    level.folders.append(name);
    m_waitingBytes += name.size();
    return true;
}

bool _CTreeRemoval::step()
{
    if (!m_goOn || m_goOn())
        return true;
    errno = ECANCELED;
    return false;
}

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

int FolderHandle::createUnnamedFile(mode_t mode) const
{
    return ::openat(m_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

// Through the process's own view of the descriptor: a link from the descriptor itself
// (AT_EMPTY_PATH) needs a capability.
bool FolderHandle::nameFile(int fd, const QByteArray& name) const
{
    if (!isPlainName(name)) {
        errno = EINVAL;
        return false;
    }
    const QByteArray source = "/proc/self/fd/" + QByteArray::number(fd);
    return ::linkat(AT_FDCWD, source.constData(), m_fd, name.constData(), AT_SYMLINK_FOLLOW) == 0;
}

int FolderHandle::openFile(const QByteArray& name, int flags, mode_t mode) const
{
    if (!isPlainName(name)) {
        errno = EINVAL;
        return -1;
    }
    return ::openat(m_fd, name.constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// What was opened is looked at, and then the name: it must still lead to what was
// opened, with the link count expected. A name that leads elsewhere by now (a save
// replaced the file) sets *moved. watched: the folder's names have been watched since
// before the open, which stands for a look at the name (watchedRefusal).
QString FolderHandle::refusalOf(const QByteArray& name, int fd, int flags, const Expected& expected, bool watched,
                                struct stat* file, bool* moved) const
{
    if (::fstat(fd, file) != 0)
        return qt_error_string(errno);
    const QString why = kindRefusal(*file, expected.type);
    if (!why.isEmpty())
        return why;
    return watched && !S_ISDIR(file->st_mode) ? watchedRefusal(name, flags, expected, *file, moved)
                                              : nameRefusal(name, flags, expected, *file, moved);
}

QString FolderHandle::nameRefusal(const QByteArray& name, int flags, const Expected& expected, const struct stat& file,
                                  bool* moved) const
{
    struct stat named {};
    if (!stat(name, &named) || named.st_dev != file.st_dev || named.st_ino != file.st_ino) {
        *moved = true;
        errno = EACCES;
        return QStringLiteral("имя указывает уже на другой файл");
    }
    return linksRefusal(*this, name, named, flags, expected);
}

// The names have been watched since before the open, and a listing after the look waits
// out a removal of a name under way: a file linked in from elsewhere whose name here was
// being removed may have shown the look one link, and the watch then shows that removal
// (it sets *moved). A name that shows no change led to what was opened all along, so the
// link count of what was opened is the name's, and the name needs no look of its own.
QString FolderHandle::watchedRefusal(const QByteArray& name, int flags, const Expected& expected, const struct stat& file,
                                     bool* moved) const
{
    const QString why = linksRefusal(*this, name, file, flags, expected);
    if (NameWatch::waitForRemovals(m_fd) && !NameWatch::instance().changed(name))
        return why;
    *moved = true;
    errno = EACCES;
    return QStringLiteral("имя файла менялось, пока файл открывался");
}

// Takes the turn at the name watch and watches the folder's names: whether they are
// watched. Where no other account may write the folder, nobody can race the look, and it
// goes unwatched when a watch cannot be had; else *why says why.
bool FolderHandle::watchNames(std::unique_lock<std::mutex>* turn, QString* why) const
{
    turn->lock();
    if (NameWatch::instance().watch(m_fd))
        return true;
    const int error = errno;
    struct stat folder {};
    if (!stat(&folder) || othersMayWrite(folder))
        *why = NameWatch::failure(error, m_fd);
    return false;
}

// Opening a device may act on it, even without blocking: what stands at the name is
// looked at before. A file expected to have a number of links is opened while the
// folder's names are watched (watchedRefusal); who owns it is looked at after that turn.
int FolderHandle::openOnce(const QByteArray& name, int flags, const Expected& expected, QString* refusal, struct stat* info,
                           mode_t mode, bool* moved) const
{
    QString why;
    struct stat found {};
    if (stat(name, &found))
        why = kindRefusal(found, expected.type);
    else if (errno != ENOENT || !(flags & O_CREAT))
        why = qt_error_string(errno);
    int fd = -1;
    if (why.isEmpty()) {
        std::unique_lock<std::mutex> turn(NameWatch::instance().turn(), std::defer_lock);
        const bool watched = expected.links != 0 && !S_ISDIR(found.st_mode) && watchNames(&turn, &why);
        if (why.isEmpty()) {
            fd = openFile(name, (flags & ~O_TRUNC) | (flags & O_PATH ? 0 : O_NONBLOCK), mode);
            why = fd < 0 ? qt_error_string(errno) : refusalOf(name, fd, flags, expected, watched, &found, moved);
        }
    }
    if (why.isEmpty())
        why = ownerRefusal(found, *this, expected);
    if (why.isEmpty() && (flags & O_TRUNC) && ::ftruncate(fd, 0) != 0)
        why = qt_error_string(errno);
    // F_SETFL sets only the status flags, which the open took from flags and O_NONBLOCK:
    // flags as given puts them back without asking for them first.
    if (why.isEmpty() && !(flags & (O_NONBLOCK | O_PATH)) && ::fcntl(fd, F_SETFL, flags) != 0)
        why = qt_error_string(errno);
    if (why.isEmpty()) {
        if (info)
            *info = found;
        return fd;
    }
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (refusal)
        *refusal = why;
    errno = error;
    return -1;
}

// A file replaced by a save between the open and the look after it is opened again, a
// bounded number of times, so that a name swapped in a loop cannot hold the caller.
int FolderHandle::open(const QByteArray& name, int flags, const Expected& expected, QString* refusal, struct stat* info,
                       mode_t mode) const
{
    for (int attempt = 1;; ++attempt) {
        bool moved = false;
        const int fd = openOnce(name, flags, expected, refusal, info, mode, &moved);
        if (fd >= 0 || !moved || attempt == MaxOpenAttempts)
            return fd;
    }
}

bool FolderHandle::stat(const QByteArray& name, struct stat* info) const
{
    if (!isPlainName(name)) {
        errno = EINVAL;
        return false;
    }
    return ::fstatat(m_fd, name.constData(), info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool FolderHandle::mayAccess(const QByteArray& name, int rights) const
{
    if (!isPlainName(name)) {
        errno = EINVAL;
        return false;
    }
    return AccountAccess::threadMay(m_fd, name.constData(), rights, AT_SYMLINK_NOFOLLOW);
}

bool FolderHandle::mayAccess(int rights) const
{
    return AccountAccess::threadMay(m_fd, ".", rights);
}

bool FolderHandle::stat(struct stat* info) const
{
    return ::fstat(m_fd, info) == 0;
}

bool FolderHandle::setOwner(uid_t user, gid_t group, mode_t mode) const
{
    return setOwnerOf(m_fd, user, group) && setModeOf(m_fd, mode);
}

bool FolderHandle::setMode(mode_t mode) const
{
    return setModeOf(m_fd, mode);
}

bool FolderHandle::setOwner(const QByteArray& name, uid_t user, gid_t group, QString* refusal) const
{
    const int fd = open(name, O_PATH, Expected { 0, 1, Expected::Anyone, 0 }, refusal);
    const bool done = fd >= 0 && setOwnerOf(fd, user, group);
    return closeAfter(fd, done, refusal);
}

bool FolderHandle::setMode(const QByteArray& name, mode_t mode, QString* refusal) const
{
    const int fd = open(name, O_PATH, Expected { 0, 1, Expected::Anyone, 0 }, refusal);
    const bool done = fd >= 0 && setModeOf(fd, mode);
    return closeAfter(fd, done, refusal);
}

// One held with O_PATH takes no fchown(2): it is changed as the descriptor's own entry.
bool FolderHandle::setOwnerOf(int fd, uid_t user, gid_t group)
{
    if (::fchown(fd, user, group) == 0)
        return true;
    return errno == EBADF && ::fchownat(fd, "", user, group, AT_EMPTY_PATH) == 0;
}

// One held with O_PATH takes no fchmod(2): it is changed through the process's own view
// of the descriptor, which leads to the entry held and nowhere else.
bool FolderHandle::setModeOf(int fd, mode_t mode)
{
    if (::fchmod(fd, mode) == 0)
        return true;
    if (errno != EBADF)
        return false;
    return ::chmod(("/proc/self/fd/" + QByteArray::number(fd)).constData(), mode) == 0;
}

bool FolderHandle::entries(QList<QByteArray>* names) const
{
    return forEachEntry([names](const char* name, mode_t) { names->append(QByteArray(name)); });
}

bool FolderHandle::forEachEntry(const std::function<void(const char* name, mode_t type)>& visit) const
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
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
            struct stat info {};
            mode_t type = DTTOIF(entry->d_type);
            if (entry->d_type == DT_UNKNOWN)
                type = ::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 ? info.st_mode & S_IFMT : 0;
            visit(name, type);
        }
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

bool FolderHandle::removeFolder(const QByteArray& name) const
{
    if (!isPlainName(name)) {
        errno = EINVAL;
        return false;
    }
    return ::unlinkat(m_fd, name.constData(), AT_REMOVEDIR) == 0;
}

bool FolderHandle::rename(const QByteArray& from, const FolderHandle& to, const QByteArray& toName) const
{
    if (!isPlainName(from) || !isPlainName(toName)) {
        errno = EINVAL;
        return false;
    }
    return ::renameat(m_fd, from.constData(), to.m_fd, toName.constData()) == 0;
}

bool FolderHandle::rename(const QByteArray& from, const QByteArray& to) const
{
    return rename(from, *this, to);
}

bool FolderHandle::link(const QByteArray& from, const QByteArray& to) const
{
    if (!isPlainName(from) || !isPlainName(to)) {
        errno = EINVAL;
        return false;
    }
    return ::linkat(m_fd, from.constData(), m_fd, to.constData(), 0) == 0;
}

bool FolderHandle::renameToFree(const QByteArray& from, const QByteArray& to) const
{
    return renameToFree(from, *this, to);
}

bool FolderHandle::renameToFree(const QByteArray& from, const FolderHandle& to, const QByteArray& toName) const
{
    if (!isPlainName(from) || !isPlainName(toName)) {
        errno = EINVAL;
        return false;
    }
    return ::renameat2(m_fd, from.constData(), to.m_fd, toName.constData(), RENAME_NOREPLACE) == 0;
}

bool FolderHandle::removeTree(const QByteArray& name, const std::function<bool()>& goOn) const
{
    FolderHandle sub = folder(name);
    if (!sub.isOpen()) {
        if (errno == ENOENT)
            return true;
        // A link (or a file) where a folder was: the entry goes, its target stays.
        return (errno == ELOOP || errno == ENOTDIR) && remove(name);
    }
    if (!_CTreeRemoval(goOn).empty(std::move(sub)))
        return false;
    return ::unlinkat(m_fd, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

FolderHandle FolderHandle::parent() const
{
    return FolderHandle(openFolder(m_fd, "..", FolderFlags));
}

bool FolderHandle::sync() const
{
    return ::fsync(m_fd) == 0;
}

bool FolderHandle::lock(bool wait) const
{
    int result = -1;
    do
        result = ::flock(m_fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    while (result != 0 && errno == EINTR);
    return result == 0;
}

bool FolderHandle::syncFileSystem() const
{
    return ::syncfs(m_fd) == 0;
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
