#include "namewatch.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

const uint32_t NameChanges = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The kernel's setting as /proc/sys shows it, or "?".
QString setting(const char* name)
{
    QFile file(QStringLiteral("/proc/sys/fs/inotify/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.read(32)).trimmed();
}

// The instances of an account and the descriptors of a process both end in EMFILE: a
// descriptor more that can be had shows it was the instances.
bool descriptorsLeft(int folder)
{
    const int spare = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (spare < 0)
        return false;
    ::close(spare);
    return true;
}

// Whether the event of the watch watched tells of name or its copies.
bool concerns(const struct inotify_event& event, int watched, const QByteArray& name)
{
    if (event.wd != watched || event.len == 0)
        return false;
    const QByteArray changed(event.name);
    return changed == name || changed == name + ".old" || changed == name + ".new";
}

} // namespace

// A watch the process still holds when it ends makes its exit wait for the kernel (a
// grace period, some 20 ms); one removed before costs the exit nothing.
NameWatch& NameWatch::instance()
{
    static NameWatch* const watch = [] {
        std::atexit([] { instance().release(); });
        return new NameWatch;
    }();
    return *watch;
}

void NameWatch::release()
{
    std::unique_lock<std::mutex> lock(m_turn, std::try_to_lock);
    if (lock.owns_lock())
        forgetAll();
}

// The folder is looked at before the queue is read: a watch ends (IN_IGNORED) before the
// inode it watched is freed, so a folder with the inode number of one watched, of the
// same device, is that one, unless the end is in the queue by then. A watch that is not
// kept is removed, so the process holds MaxWatches at most.
bool NameWatch::watch(int folder)
{
    if (m_fd < 0)
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    struct stat held {};
    if (m_fd < 0 || ::fstat(folder, &held) != 0)
        return false;
    changed(QByteArray());
    const auto same = [&](const Watched& watched) { return watched.device == held.st_dev && watched.inode == held.st_ino; };
    const auto kept = std::find_if(m_watched.begin(), m_watched.end(), same);
    if (kept != m_watched.end()) {
        m_current = kept->wd;
        std::rotate(kept, kept + 1, m_watched.end());
        return true;
    }
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(folder);
    m_current = ::inotify_add_watch(m_fd, path.constData(), NameChanges | IN_ONLYDIR);
    if (m_current < 0)
        return false;
    if (m_watched.size() == MaxWatches) {
        ::inotify_rm_watch(m_fd, m_watched.first().wd);
        m_watched.removeFirst();
    }
    m_watched.append({ m_current, held.st_dev, held.st_ino });
    return true;
}

// A lost count, or the end of the current watch (its folder removed), tells of every
// name. A watch that ended is forgotten; after a lost count, which may have taken the
// end of any, every one is removed, and the next look in a folder watches it afresh.
bool NameWatch::changed(const QByteArray& name)
{
    alignas(struct inotify_event) char buffer[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
    bool found = false;
    for (;;) {
        const ssize_t size = ::read(m_fd, buffer, sizeof(buffer));
        if (size <= 0)
            return found;
        for (ssize_t at = 0; at < size;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += sizeof(struct inotify_event) + event->len;
            const bool ended = event->mask & IN_IGNORED;
            const bool lost = (event->mask & IN_Q_OVERFLOW) || (ended && event->wd == m_current);
            found |= !name.isEmpty() && (lost || concerns(*event, m_current, name));
            if (event->mask & IN_Q_OVERFLOW)
                forgetAll();
            else if (ended)
                m_watched.erase(std::remove_if(m_watched.begin(), m_watched.end(),
                                               [&](const Watched& watched) { return watched.wd == event->wd; }),
                                m_watched.end());
            m_current = ended && event->wd == m_current ? -1 : m_current;
        }
    }
}

void NameWatch::forgetAll()
{
    for (const Watched& watched : qAsConst(m_watched))
        ::inotify_rm_watch(m_fd, watched.wd);
    m_watched.clear();
    m_current = -1;
}

// One entry is read and nothing of it kept.
bool NameWatch::waitForRemovals(int folder)
{
    char entry[sizeof(struct dirent64) + NAME_MAX + 1];
    return ::getdents64(folder, entry, sizeof(entry)) >= 0;
}

QString NameWatch::failure(int error, int folder)
{
    QString limit;
    if (error == EMFILE && descriptorsLeft(folder)) {
        limit = QStringLiteral("у учетной записи заняты все экземпляры inotify: увеличьте fs.inotify.max_user_instances, "
                               "сейчас %1")
                    .arg(setting("max_user_instances"));
    } else if (error == EMFILE) {
        struct rlimit descriptors {};
        ::getrlimit(RLIMIT_NOFILE, &descriptors);
        limit = QStringLiteral("у процесса заняты все дескрипторы: увеличьте предел открытых файлов (ulimit -n, "
                               "LimitNOFILE=), сейчас %1")
                    .arg(qulonglong(descriptors.rlim_cur));
    } else if (error == ENOSPC) {
        limit = QStringLiteral("у учетной записи заняты все наблюдения inotify: увеличьте fs.inotify.max_user_watches, "
                               "сейчас %1")
                    .arg(setting("max_user_watches"));
    } else if (error == ENFILE) {
        limit = QStringLiteral("в системе заняты все файлы: увеличьте fs.file-max");
    }
    const QString text = QStringLiteral("за именами каталога нельзя проследить: %1").arg(qt_error_string(error));
    return limit.isEmpty() ? text : QStringLiteral("%1; %2").arg(text, limit);
}

} // namespace Platform
