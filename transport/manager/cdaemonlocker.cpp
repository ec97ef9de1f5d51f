#include "cdaemonlocker.h"

namespace {

// The innermost locker of the calling thread; lockers are scoped, so they end in the
// reverse order of their making.
thread_local CDaemonLocker* t_innermost = nullptr;

} // namespace

CDaemonLocker::CDaemonLocker(QMutex* mutex)
    : m_mutex(mutex)
    , m_outer(t_innermost)
{
    {
        CStageTimes::Scope wait(CStageTimes::Mutex);
        m_mutex->lock();
    }
#ifdef ORMIX_TSAN_ANNOTATE
    __tsan_acquire(m_mutex);
#endif
    t_innermost = this;
}

CDaemonLocker::~CDaemonLocker()
{
    t_innermost = m_outer;
#ifdef ORMIX_TSAN_ANNOTATE
    __tsan_release(m_mutex);
#endif
    m_mutex->unlock();
}

bool CDaemonLocker::isHeld(const QMutex* mutex)
{
    for (const CDaemonLocker* locker = t_innermost; locker; locker = locker->m_outer) {
        if (locker->m_mutex == mutex)
            return true;
    }
    return false;
}
