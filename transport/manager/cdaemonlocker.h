#pragma once

#include "cstagetimes.h"

#include <QMutex>

#if defined(__SANITIZE_THREAD__)
#define ORMIX_TSAN_ANNOTATE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORMIX_TSAN_ANNOTATE 1
#endif
#endif

#ifdef ORMIX_TSAN_ANNOTATE
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

// Holds the daemon mutex for a scope. Qt's mutex is not built for ThreadSanitizer, so
// under the sanitizer the locker also tells it that the lock orders what it guards;
// otherwise it is a plain QMutexLocker.
class CDaemonLocker
{
public:
    explicit CDaemonLocker(QMutex* mutex)
        : m_mutex(mutex)
    {
        {
            CStageTimes::Scope wait(CStageTimes::Mutex);
            m_mutex->lock();
        }
#ifdef ORMIX_TSAN_ANNOTATE
        __tsan_acquire(m_mutex);
#endif
    }

    ~CDaemonLocker()
    {
#ifdef ORMIX_TSAN_ANNOTATE
        __tsan_release(m_mutex);
#endif
        m_mutex->unlock();
    }

private:
    Q_DISABLE_COPY(CDaemonLocker)

    QMutex* const m_mutex;
};
