#pragma once

#include <QList>
#include <QMutex>

#include <atomic>
#include <functional>

// The stop of one thread's work, as the work itself sees it. The thread's owner
// requests it from another thread; the work checks it between its steps, and a step
// that blocks where no check can run (a SQLite statement being stepped, a wait on a
// condition) holds an Interruption for as long as it blocks: the request runs the
// interruption, once, in the requesting thread, and the step gives up.
//
// A thread is bound to its stop by a Binding for as long as it serves; code deep below
// (a journal query, a tree walk, a wait on a mutex) finds the stop of whatever thread
// runs it through current(), without being handed it. A connection thread of
// CIpcProtocolServer is bound to its connection's stop, which the server requests when
// it closes.
//
// Thread: any. An interruption is quick and never waits for the thread it interrupts;
// an Interruption is never destroyed under a lock its function takes.
class CThreadStop
{
public:
    CThreadStop() = default;

    bool isRequested() const { return m_requested.load(); }
    // Sets the flag, then runs every interruption now held.
    void request();
    // For a thread that serves again; only while no interruption is held.
    void reset();

    // The stop the calling thread is bound to; null when it is bound to none.
    static CThreadStop* current();
    // Whether the calling thread's stop was requested; false when it is bound to none.
    static bool requestedHere();

    // Binds the calling thread to the stop while it lives.
    class Binding
    {
    public:
        explicit Binding(CThreadStop& stop);
        ~Binding();

    private:
        Q_DISABLE_COPY(Binding)

        CThreadStop* const m_previous;
    };

    // While it lives, a request of the stop runs interrupt; made when the stop is
    // already requested, it runs interrupt at once. Its end waits for a run in
    // progress: interrupt is never called after it. Made for no stop (by default, in a
    // thread bound to none), it does nothing.
    class Interruption
    {
    public:
        explicit Interruption(std::function<void()> interrupt, CThreadStop* stop = current());
        ~Interruption();

    private:
        Q_DISABLE_COPY(Interruption)
        friend class CThreadStop;

        CThreadStop* const m_stop;
        const std::function<void()> m_interrupt;
    };

private:
    Q_DISABLE_COPY(CThreadStop)

    std::atomic_bool m_requested { false };
    QMutex m_mutex; // held while interruptions are added, removed or run
    QList<const Interruption*> m_interruptions;
};
