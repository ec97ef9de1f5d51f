#pragma once

#include <QVector>

#include <sys/stat.h>
#include <sys/types.h>

namespace Platform {

class FolderHandle;

// The one answer to "may this account use that folder": whether a level's tree is an
// account's, whether the owner of a file found in a folder could have put it there.
// Any thread.
class AccountAccess
{
public:
    // What answers a question of another account.
    enum Answerer {
        // faccessat2(AT_EACCESS) as a system call, in a thread of its own holding the
        // account's file-system user, group and groups: the kernel decides, access
        // control lists included. The C library's faccessat is never asked: before
        // glibc 2.33 or Linux 5.8 it checks the real user, not the thread's, and root
        // would find every account may write everything.
        Kernel,
        // The kernel's rule applied to the folder's access control list, or its mode
        // where it has none: where there is no faccessat2 (Linux before 5.8), or the
        // process may not take another account's rights (not root).
        AclRule,
    };
    // This process's way, decided at the first question and kept.
    static Answerer answerer();

    // Whether the account user, with the groups groupIds (its primary group first; none
    // for an account the system has no entry of), may use the folder with rights
    // (R_OK, W_OK, X_OK). The process's own account is asked with the process's own
    // rights. answeredBy, when given, gets what answered: AclRule also where the
    // account's rights could not be taken for this question.
    static bool permits(const FolderHandle& folder, uid_t user, const QVector<uint>& groupIds, int rights,
                        Answerer* answeredBy = nullptr);

    // Whether this thread, with the file-system ids and groups it has now, may use the
    // entry name of the folder open on folder ("." for itself; flags 0 or
    // AT_SYMLINK_NOFOLLOW) with rights: faccessat2 with AT_EACCESS where the kernel has it,
    // else the kernel's rule applied to this thread's file-system ids and groups (never the
    // C library's faccessat, which checks the process's ids: a thread acting for an account
    // would be answered for root). false with errno set.
    static bool threadMay(int folder, const char* name, int rights, int flags = 0);

private:
    AccountAccess() = delete;
};

// Whether an account besides root, this process's own and trusted may write the folder
// of that status: another owner, or a group or other write bit (an access control list
// that lets another account write shows as the group's write bit, its mask). No account
// is asked about: this is the trust test of a folder whoever may come.
bool othersMayWrite(const struct stat& folder, uid_t trusted = 0);

} // namespace Platform
