#pragma once

#include "accountaccess.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVector>

#include <functional>
#include <mutex>

#include <sys/stat.h>
#include <sys/types.h>

namespace Platform {

// A folder held by its descriptor. Everything below it is reached one name at a time
// (openat with O_NOFOLLOW), so that a link on the way, or a folder swapped for one
// meanwhile, never leads the work out of it. Every name is a single component (see
// isPlainName). Failures return false, -1 or a closed handle and leave errno set.
// Any thread; one handle is used by one thread at a time.
class FolderHandle
{
public:
    FolderHandle() = default;
    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    ~FolderHandle();

    // Opens a folder of the installation by its path. Links in that path are followed
    // (the installation may lie behind one), so it is never given a path a peer named.
    static FolderHandle openTrusted(const QString& path);

    bool isOpen() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }

    // The sub-folder name; a link there fails (ELOOP or ENOTDIR).
    FolderHandle folder(const QByteArray& name) const;
    // The folder reached by names from this one, each taken as folder() takes it.
    FolderHandle walk(const QList<QByteArray>& names) const;
    // Makes the sub-folder (mode before the umask) and opens it; EEXIST when there is
    // an entry of that name already.
    FolderHandle makeFolder(const QByteArray& name, mode_t mode) const;

    // Creates the file name afresh and opens it for writing: never an entry that is
    // there already, so never through a link. The descriptor, or -1.
    int createFile(const QByteArray& name, mode_t mode) const;
    // Opens for writing a file of this folder that has no name yet (O_TMPFILE): nobody
    // meets it before nameFile gives it one. -1 where the file system makes none
    // (EOPNOTSUPP, EISDIR or EINVAL).
    int createUnnamedFile(mode_t mode) const;
    // Gives the unnamed file open on fd the name here; EEXIST when the name is taken,
    // by a link too.
    bool nameFile(int fd, const QByteArray& name) const;
    // Opens the entry name with flags (O_NOFOLLOW added): a link there fails. mode is
    // that of a file O_CREAT makes.
    int openFile(const QByteArray& name, int flags, mode_t mode = S_IRUSR | S_IWUSR) const;

    // What open takes an entry for: its kind, its link count and whose it is.
    struct Expected
    {
        enum Owner {
            Anyone,
            // Made here, as every file the system makes is: in the folder's group, or
            // owned by an account that may write the folder (AccountAccess).
            FoldersOwn,
            Account, // owned by the account id
            Group,   // in the group id
        };
        mode_t type = S_IFREG; // the S_IFMT bits of its mode; 0: any kind but a link
        nlink_t links = 1;     // its link count, unless it is a folder; 0: any
        Owner owner = FoldersOwn;
        uint id = 0;
    };
    // Opens the entry name with flags (as open(2) takes them; O_NOFOLLOW and O_CLOEXEC
    // are added, O_PATH holds it unopened) and keeps it only when it is what expected
    // says. What stands at the name is looked at first, so that a link, pipe or device
    // is never opened; what was opened is looked at again, as the name may have been
    // swapped in between (one swapped in is opened without waiting and closed), and the
    // name must still lead to it, with the link count expected. Where a link count is
    // expected, the folder's names are watched from before the open: no removal or
    // replacement of the name may show once a listing of the folder has waited out one
    // under way, so a file linked in from elsewhere is not taken when that name is
    // removed meanwhile. A name that leads elsewhere by then (a save replaced the file),
    // or changed meanwhile, is opened anew, MaxOpenAttempts times in all. O_TRUNC waits
    // for the look.
    // A file read (O_RDONLY) of one link may have a second name while a save keeps it
    // beside it as its copy ("<name>.old", "<name>.new"). The descriptor, or -1 with
    // *refusal saying why in the words of a log line (the system's text where the system
    // failed) and errno set: the system's error (ENOENT: nothing there), ELOOP for a
    // link, EISDIR or ENOTDIR for an entry of the wrong kind where open(2) says so, else
    // EACCES. info gets its status.
    int open(const QByteArray& name, int flags, const Expected& expected, QString* refusal = nullptr,
             struct stat* info = nullptr, mode_t mode = S_IRUSR | S_IWUSR) const;

    // Of the entry name itself, never of what a link there points to.
    bool stat(const QByteArray& name, struct stat* info) const;
    // Of the held folder.
    bool stat(struct stat* info) const;
    // Whether this process's account may use the entry name itself with rights (R_OK,
    // W_OK, X_OK), as the kernel decides with the effective ids: access control lists
    // count, not only the mode. EACCES when it may not.
    bool mayAccess(const QByteArray& name, int rights) const;
    // The same of the held folder.
    bool mayAccess(int rights) const;
    // Gives the held folder an owner, a group (uid_t(-1), gid_t(-1): kept) and a mode.
    bool setOwner(uid_t user, gid_t group, mode_t mode) const;
    bool setMode(mode_t mode) const;
    // The same of the entry name itself, taken as open takes an entry of any kind with
    // one link (unless a folder) and any owner: a link, or a file with another name
    // elsewhere, is left as it is. false with errno set and *refusal, when given, saying
    // why.
    bool setOwner(const QByteArray& name, uid_t user, gid_t group, QString* refusal = nullptr) const;
    bool setMode(const QByteArray& name, mode_t mode, QString* refusal = nullptr) const;
    // The same of what is open on fd (held with O_PATH too), such as a file just made.
    static bool setOwnerOf(int fd, uid_t user, gid_t group);
    static bool setModeOf(int fd, mode_t mode);

    // The names in the folder but "." and "..", in the file system's order.
    bool entries(QList<QByteArray>* names) const;
    // Calls visit with each of those names and the type of its entry (the S_IFMT bits
    // of its mode; a link's own, never its target's), as the listing gives it: the entry
    // is looked at only where the file system gives no type.
    bool forEachEntry(const std::function<void(const char* name, mode_t type)>& visit) const;
    // Removes the entry name; a link is removed itself. A missing entry is a success.
    bool remove(const QByteArray& name) const;
    // Removes the folder name, only when it is empty (ENOTEMPTY) and a folder (ENOTDIR).
    bool removeFolder(const QByteArray& name) const;
    // Gives the entry from (a link itself) the name toName in the folder to, replacing
    // what stands there as rename(2) does.
    bool rename(const QByteArray& from, const FolderHandle& to, const QByteArray& toName) const;
    // The same here.
    bool rename(const QByteArray& from, const QByteArray& to) const;
    // Gives the entry from (a link itself, never followed) the further name to here, only
    // while to is free: EEXIST when it is taken, by a link too.
    bool link(const QByteArray& from, const QByteArray& to) const;
    // Gives the entry from (a link itself) the name to here, only while to is free:
    // EEXIST when it is taken, by a link too.
    bool renameToFree(const QByteArray& from, const QByteArray& to) const;
    // The same into the folder to, as toName there.
    bool renameToFree(const QByteArray& from, const FolderHandle& to, const QByteArray& toName) const;
    // Removes the entry name and, when it is a folder, everything below it, walking
    // only through descriptors: a link met anywhere is removed as an entry and never
    // followed, whatever is swapped meanwhile. A missing entry is a success.
    //
    // However deep the folder goes, the walk holds at most MaxHeldFolders descriptors
    // and a bounded list of names: a folder it let go of is opened again through ".."
    // of its sub-folder and must be the same folder as before (device and inode), else
    // the walk ends with ESTALE. A folder more than MaxRemovalDepth levels below name
    // ends it with ENAMETOOLONG. The first failure ends the walk, with what was removed
    // so far gone. goOn, when given, is asked before every entry and every folder removed
    // whether to go on (it may wait meanwhile): false ends the walk with ECANCELED.
    bool removeTree(const QByteArray& name, const std::function<bool()>& goOn = {}) const;

    static const int MaxHeldFolders = 16;
    static const int MaxOpenAttempts = 3;
    // No path the system makes is longer than PATH_MAX (4096 bytes), so no folder it
    // makes lies 2048 levels deep.
    static const int MaxRemovalDepth = 4096;

    // Writes the folder's entries to the disk.
    bool sync() const;
    // Takes the exclusive lock of the held folder (flock on this descriptor), waiting for
    // it when wait says so; held until every descriptor of this open is closed. false with
    // errno set, EWOULDBLOCK when another holds it and wait is false.
    bool lock(bool wait) const;
    // Writes to the disk everything the folder's file system holds unwritten, and
    // nothing of other file systems (syncfs): false with errno when a write failed.
    bool syncFileSystem() const;

private:
    Q_DISABLE_COPY(FolderHandle)
    friend class _CTreeRemoval;

    explicit FolderHandle(int fd)
        : m_fd(fd)
    {
    }
    // Why the entry open on fd as name is not what expected says, but for its owner; empty
    // when it is. file gets its status. *moved is set when the name leads elsewhere by now.
    QString refusalOf(const QByteArray& name, int fd, int flags, const Expected& expected, bool watched, struct stat* file,
                      bool* moved) const;
    QString nameRefusal(const QByteArray& name, int flags, const Expected& expected, const struct stat& file,
                        bool* moved) const;
    QString watchedRefusal(const QByteArray& name, int flags, const Expected& expected, const struct stat& file,
                           bool* moved) const;
    bool watchNames(std::unique_lock<std::mutex>* turn, QString* why) const;
    int openOnce(const QByteArray& name, int flags, const Expected& expected, QString* refusal, struct stat* info,
                 mode_t mode, bool* moved) const;
    // The folder above this one, through its ".." entry.
    FolderHandle parent() const;

    int m_fd = -1;
};

// Whether name is a single component a walk may take: not empty, not "." or "..",
// without "/", NUL or any other control character.
bool isPlainName(const QByteArray& name);

} // namespace Platform
