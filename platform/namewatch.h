#pragma once

#include <QByteArray>
#include <QString>

#include <mutex>

#include <sys/types.h>

namespace Platform {

// The changes of names in one folder at a time, for FolderHandle::open's look at a name
// after its open. The kernel counts a link out before the name being removed leaves its
// folder, so a look at the name may meet a file linked in from elsewhere with one link;
// the removal under way is reported here before the folder's lock is let go, so once a
// listing has waited it out (waitForRemovals) it shows. One inotify instance and one
// watch a process, as the kernel gives an account few (fs.inotify.max_user_instances,
// fs.inotify.max_user_watches); the opens of every thread take turns at it.
// Any thread, holding turn().
class NameWatch
{
public:
    // Never destroyed: a thread may still open a file while the process ends.
    static NameWatch& instance();

    std::mutex& turn() { return m_turn; }
    // Watches the folder open on fd from now on, and forgets what came before; false
    // with errno set when it cannot (a refusal for a passing cause: the next open asks
    // again). The watch of the folder watched last is kept, so the opens of one folder's
    // files in a row cost one watch.
    bool watch(int folder);
    // Whether name, or the copy a save keeps beside it, was removed, renamed or replaced
    // since the last look here (or the kernel lost count, or the watch ended).
    bool changed(const QByteArray& name);

    // Waits out a removal of a name of the folder under way: a listing takes the folder's
    // lock, which a removal holds from its start to its end.
    static bool waitForRemovals(int folder);
    // Why watch failed with error, in the words of a log line: the limit that ran out and
    // the setting that raises it. folder: a descriptor the process holds.
    static QString failure(int error, int folder);

private:
    NameWatch() = default;
    Q_DISABLE_COPY(NameWatch)

    std::mutex m_turn;
    int m_fd = -1;
    int m_watched = -1;
    // The folder m_watched watches, while the kernel has told of no end of that watch
    // nor lost count since.
    bool m_held = false;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

} // namespace Platform
