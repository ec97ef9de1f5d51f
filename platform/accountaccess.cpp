#include "accountaccess.h"

#include "folderhandle.h"
#include "threadcredentials.h"

#include <QByteArray>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <thread>

// The number is the same on every architecture (Linux 5.8); older headers lack the name.
#ifndef SYS_faccessat2
#define SYS_faccessat2 439
#endif

namespace Platform {

namespace {

// An account that has no entry of the system is in no group: its file-system group is
// one no account is given.
const gid_t NoGroup = gid_t(-2);

// An entry of an access control list as the kernel keeps it in "system.posix_acl_access":
// a header of 4 bytes (version 2), then 8 bytes an entry, little-endian.
struct AclEntry
{
    enum Tag : quint16 { UserObj = 0x01, User = 0x02, GroupObj = 0x04, Group = 0x08, Mask = 0x10, Other = 0x20 };
    quint16 tag;
    quint16 perm;
    quint32 id;
};

// The folder's list, or the one its mode stands for when it has none, or when its mask
// (the group bits) grants nothing: the kernel then goes by the mode alone.
QVector<AclEntry> aclOf(int folder, const char* name, const struct stat& info)
{
    const quint16 mode = quint16(info.st_mode);
    const QVector<AclEntry> ofMode { { AclEntry::UserObj, quint16((mode >> 6) & 7), 0 },
                                     { AclEntry::GroupObj, quint16((mode >> 3) & 7), 0 },
                                     { AclEntry::Other, quint16(mode & 7), 0 } };
    if (!(info.st_mode & S_IRWXG))
        return ofMode;
    QByteArray bytes(4 + 8 * 64, Qt::Uninitialized);
    const bool itself = ::strcmp(name, ".") == 0;
    ssize_t size = itself ? ::fgetxattr(folder, "system.posix_acl_access", bytes.data(), size_t(bytes.size())) : -1;
    if (size < 0 && (!itself || errno == EBADF)) {
        QByteArray held = "/proc/self/fd/" + QByteArray::number(folder);
        if (!itself)
            held += '/' + QByteArray(name);
        size = ::lgetxattr(held.constData(), "system.posix_acl_access", bytes.data(), size_t(bytes.size()));
    }
    QVector<AclEntry> entries;
    if (size >= 4 && (size - 4) % 8 == 0 && qFromLittleEndian<quint32>(bytes.constData()) == 2) {
        for (ssize_t at = 4; at < size; at += 8) {
            const char* entry = bytes.constData() + at;
            entries.append({ qFromLittleEndian<quint16>(entry), qFromLittleEndian<quint16>(entry + 2),
                             qFromLittleEndian<quint32>(entry + 4) });
        }
        return entries;
    }
    return ofMode;
}

// The kernel's rule for a folder's list, where the kernel cannot be asked: the owner's entry, else the account's own entry, else the entries of
// its groups (the first that grants), else the others' entry; an account's or a group's
// entry within the mask. Root passes.
bool aclPermits(int folder, const char* name, const struct stat& info, uid_t user, const QVector<uint>& groupIds,
                int rights)
{
    if (user == 0)
        return true;
    const QVector<AclEntry> entries = aclOf(folder, name, info);
    quint16 mask = 7;
    for (const AclEntry& entry : entries) {
        if (entry.tag == AclEntry::Mask)
            mask = entry.perm;
    }
    const auto grants = [rights](quint16 perm) { return (perm & rights) == rights; };
    bool inGroup = false;
    for (const AclEntry& entry : entries) {
        switch (entry.tag) {
        case AclEntry::UserObj:
            if (info.st_uid == user)
                return grants(entry.perm);
            break;
        case AclEntry::User:
            if (entry.id == user)
                return grants(entry.perm & mask);
            break;
        case AclEntry::GroupObj:
        case AclEntry::Group: {
            const uint group = entry.tag == AclEntry::GroupObj ? uint(info.st_gid) : entry.id;
            if (groupIds.contains(group)) {
                inGroup = true;
                if (grants(entry.perm & mask))
                    return true;
            }
            break;
        }
        case AclEntry::Other:
            return !inGroup && grants(entry.perm);
        }
    }
    return false;
}

bool aclPermitsFolder(const FolderHandle& folder, uid_t user, const QVector<uint>& groupIds, int rights)
{
    struct stat info {};
    return folder.stat(&info) && aclPermits(folder.descriptor(), ".", info, user, groupIds, rights);
}

// The rule for this thread's own file-system ids and groups, which a thread acting for an
// account holds (setfsuid answers the one it has when given an id it refuses).
bool threadPermitsByRule(int folder, const char* name, int rights, int flags)
{
    struct stat info {};
    if (::fstatat(folder, name, &info, flags & AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const uid_t user = uid_t(::setfsuid(uid_t(-1)));
    QVector<uint> groupIds { uint(::setfsgid(gid_t(-1))) };
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        QVector<gid_t> groups(count);
        for (int i = 0, had = ::getgroups(count, groups.data()); i < had; ++i)
            groupIds.append(uint(groups[i]));
    }
    if (aclPermits(folder, name, info, user, groupIds, rights))
        return true;
    errno = EACCES;
    return false;
}

// Looked at once: any failure (ENOSYS on Linux before 5.8, EPERM from a filter that does
// not know the call) leaves the call unused, "/" being anyone's to look at.
bool hasFaccessat2()
{
    static const bool has = ::syscall(SYS_faccessat2, AT_FDCWD, "/", F_OK, AT_EACCESS) == 0;
    return has;
}

// In a thread of its own, which ends with the account's rights: the caller's thread never
// holds them, even for a moment. -1 when the rights could not be taken.
int askAs(const FolderHandle& folder, uid_t user, const QVector<uint>& groupIds, int rights)
{
    int answer = -1;
    std::thread asking([&]() {
        const ThreadCredentials account(user, groupIds.isEmpty() ? QVector<uint> { uint(NoGroup) } : groupIds);
        if (account.isActive())
            answer = AccountAccess::threadMay(folder.descriptor(), ".", rights) ? 1 : 0;
    });
    asking.join();
    return answer;
}

} // namespace

// Only root may give a thread another account's groups as well as its user (see
// ThreadCredentials): any other process would ask with its own groups.
AccountAccess::Answerer AccountAccess::answerer()
{
    static const Answerer way = hasFaccessat2() && ::geteuid() == 0 ? Kernel : AclRule;
    return way;
}

bool AccountAccess::permits(const FolderHandle& folder, uid_t user, const QVector<uint>& groupIds, int rights,
                            Answerer* answeredBy)
{
    Answerer by = AclRule;
    int answer = -1;
    if (user == ::geteuid() && hasFaccessat2())
        answer = threadMay(folder.descriptor(), ".", rights) ? 1 : 0;
    else if (answerer() == Kernel)
        answer = askAs(folder, user, groupIds, rights);
    if (answer >= 0)
        by = Kernel;
    else
        answer = aclPermitsFolder(folder, user, groupIds, rights) ? 1 : 0;
    if (answeredBy)
        *answeredBy = by;
    return answer != 0;
}

bool AccountAccess::threadMay(int folder, const char* name, int rights, int flags)
{
    if (hasFaccessat2())
        return ::syscall(SYS_faccessat2, folder, name, rights, flags | AT_EACCESS) == 0;
    return threadPermitsByRule(folder, name, rights, flags);
}

bool othersMayWrite(const struct stat& folder, uid_t trusted)
{
    if (folder.st_uid != 0 && folder.st_uid != ::geteuid() && folder.st_uid != trusted)
        return true;
    return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

} // namespace Platform
