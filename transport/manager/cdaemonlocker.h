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
// under the sanitizer the locker also tells it that the lock orders what it guards.
// Each thread keeps its lockers in a chain, so code that wants the mutex held can check
// that its caller holds it (isHeld); the chain is the thread's own and needs no lock.
class CDaemonLocker
{
public:
    explicit CDaemonLocker(QMutex* mutex);
    ~CDaemonLocker();

    // The calling thread holds the mutex through a locker.
    static bool isHeld(const QMutex* mutex);

private:
    Q_DISABLE_COPY(CDaemonLocker)

    QMutex* const m_mutex;
    CDaemonLocker* const m_outer; // the thread's locker taken before this one
};
