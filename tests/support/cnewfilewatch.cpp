/*
 * Watches one folder with inotify for names created or moved in while an action runs on its own
 * thread. Each new name is stat'ed as soon as its event is read. The constructor sets up the
 * descriptor, and modesWhile polls it until the action's thread has finished or the wait has run
 * out, then drains what is still queued.
 */
#include "cnewfilewatch.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <memory>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The longest modesWhile waits for the action before it stops watching, and then again for the
// thread to end.
const int WaitMs = 5000;

} // namespace

CNewFileWatch::CNewFileWatch(const QString& folder)
    : m_folder(QFile::encodeName(folder))
    , m_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
{
    // On any failure the descriptor is -1, which isValid reports; a later poll on it then never
    // reports an event.
    if (m_fd >= 0 && ::inotify_add_watch(m_fd, m_folder.constData(), IN_CREATE | IN_MOVED_TO) < 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

CNewFileWatch::~CNewFileWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QList<uint> CNewFileWatch::modesWhile(const std::function<void()>& action)
{
    QList<uint> modes;
    std::unique_ptr<QThread> maker(QThread::create(action));
    maker->start();
    QElapsedTimer clock;
    clock.start();
    alignas(inotify_event) char events[4096];
    for (;;) {
        // Once the maker is done, what is still queued is read and nothing waited for.
        const bool makerDone = maker->isFinished() || clock.elapsed() > WaitMs;
        pollfd entry { m_fd, POLLIN, 0 };
        // While the action runs, a 10 ms poll returns often enough to notice its end. Afterwards a
        // zero timeout only drains the queue and stops at the first empty poll.
        if (::poll(&entry, 1, makerDone ? 0 : 10) != 1) {
            if (makerDone)
                break;
            continue;
        }
        const ssize_t size = ::read(m_fd, events, sizeof events);
        for (ssize_t at = 0; at < size;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            struct stat info {};
            // Names already gone when stat runs fail it and are left out. stat follows a link, so
            // a link's target's mode is recorded.
            if (event->len > 0 && ::stat(m_folder + '/' + event->name, &info) == 0)
                modes.append(info.st_mode);
            // Each event is its header followed by len bytes of name, which include padding, so
            // the next event starts right after them.
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    maker->wait(WaitMs);
    return modes;
}
