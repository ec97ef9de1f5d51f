#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// Reads what `strace -f` recorded of a program run as root and lists every call that
// names a path where another account could have put a link, a pipe or a file of its
// own, or swap one in meanwhile, while the calling thread has root's file rights:
//
// - any name looked up in a folder another account may write, on the way to the last
//   one, is such a call, whatever the call;
// - the last name looked up there is one only for an open that follows a link there
//   (no O_NOFOLLOW, and not a new file made with O_CREAT|O_EXCL) or may wait on a pipe
//   there (no O_NONBLOCK, not a folder), and for a call that acts on whatever the name
//   leads to (chmod, chown, truncate, bind, execve);
// - making, removing, renaming or linking that one name (mkdir, unlink, rename, link,
//   symlink, mknod) follows nothing and is no such call.
//
// So an openat on a folder's descriptor with a single name and O_NOFOLLOW|O_NONBLOCK
// passes, and so does a path whose folders before the last name only root may write.
// A thread that took another account's file rights (setfsuid, setresuid, setuid) works
// as that account and is left alone; a new thread or process starts with its parent's.
// The traced program starts as root, in the folder given.
//
// Which folders another account may write is noted from the real tree: the owner is
// not root, or the group, not root's, or everybody may write. A folder a thread of
// another account made during the run counts too. Nothing outside the noted trees
// counts, so the system's own folders (/tmp among them) are left alone.
class CRootCallCheck
{
public:
    struct Violation
    {
        QString program; // the file name of the program the thread ran
        QString call;
        QString path;    // as the kernel looked it up: from the folder it started in
        QString reason;  // where another account may write, and why the call meets it
        QStringList stack; // the call's frames when the trace holds them (strace -k)
        int count = 1;     // how often the same call on the same path came
    };

    explicit CRootCallCheck(const QString& startFolder = QStringLiteral("/"));

    // The options of strace that record what the check reads into file: every process
    // and thread, the calls that name a path, change a thread's rights or make a
    // thread, the paths of descriptors, whole strings; with stacks, each call's stack
    // as well (slower).
    static QStringList straceOptions(const QString& file, bool stacks);

    // Notes every folder below root, root included, that another account may write as
    // the folders are now; noted before and after a run, a folder counts when it was
    // so at either time.
    void noteFolders(const QString& root);
    // Notes one folder as another account's, with who that is.
    void addHostileFolder(const QString& folder, const QString& who);

    // The calls of the trace that break the rule, each (program, call, path, reason)
    // once, in the order of the trace. *watchedCalls: how many calls, of any account,
    // looked a name up in a folder another account may write; none means the trace
    // missed what it should show.
    QList<Violation> violations(const QByteArray& trace, int* watchedCalls = nullptr) const;
    // A text for each violation: a line, its stack's frames below it.
    static QStringList describe(const QList<Violation>& found);

private:
    QString m_startFolder;
    QHash<QString, QString> m_hostile; // folder -> who may write it
};
