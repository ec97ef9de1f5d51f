#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <mutex>

#include <sys/types.h>

namespace Platform {

// The changes of names in the folder of one look at a time, for FolderHandle::open's
// look at a name after its open. The kernel counts a link out before the name being
// removed leaves its folder, so a look at the name may meet a file linked in from
// elsewhere with one link; the removal under way is reported here before the folder's
// lock is let go, so once a listing has waited it out (waitForRemovals) it shows. One
// inotify instance a process and the watches of the MaxWatches folders looked in last,
// as the kernel gives an account few (fs.inotify.max_user_instances,
// fs.inotify.max_user_watches); the opens of every thread take turns at it.
// Any thread, holding turn().
class NameWatch
{
public:
    // Never destroyed: a thread may still open a file while the process ends.
    static NameWatch& instance();

    std::mutex& turn() { return m_turn; }
    // Watches the folder open on fd from now on, and forgets what came before in it; false
    // with errno set when it cannot (a refusal for a passing cause: the next open asks
    // again). The watches of the folders looked in last are kept, so the files of a
    // folder cost one watch while the process goes back and forth between a few folders.
    bool watch(int folder);
    // Whether name in that folder, or the copy a save keeps beside it, was removed,
    // renamed or replaced since the last look here (or the kernel lost count, or the
    // folder's watch ended).
    bool changed(const QByteArray& name);

    static const int MaxWatches = 4;

    // Waits out a removal of a name of the folder under way: a listing takes the folder's
    // lock, which a removal holds from its start to its end.
    static bool waitForRemovals(int folder);
    // Why watch failed with error, in the words of a log line: the limit that ran out and
    // the setting that raises it. folder: a descriptor the process holds.
    static QString failure(int error, int folder);

private:
    NameWatch() = default;
    Q_DISABLE_COPY(NameWatch)

    // Removes every watch kept.
    void forgetAll();
    // The same at the process's end, unless a thread is looking at a name just then.
    void release();

    // A watch kept, and its folder.
    struct Watched
    {
        int wd;
        dev_t device;
        ino_t inode;
    };

    std::mutex m_turn;
    int m_fd = -1;
    // The watches the kernel has told of no end of, nor lost count since; the one used
    // last at the end.
    QVector<Watched> m_watched;
    int m_current = -1; // the watch of the folder of the look under way
};

} // namespace Platform
