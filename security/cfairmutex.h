#pragma once

#include <QMutex>
#include <QSet>
#include <QWaitCondition>

// A mutex taken in the order it was asked for, so that a holder that lets the others
// go (Turn::letWaitingGoFirst) has every one of them served before it goes on. A
// thread bound to a stop (CThreadStop) gives up waiting when the stop comes: its place
// in the order is passed over.
//
// Thread: any; a holder must not ask for it again.
class CFairMutex
{
public:
    CFairMutex() = default;

    // The mutex, held for as long as the turn lives, unless the calling thread's stop
    // comes first.
    class Turn
    {
    public:
        explicit Turn(CFairMutex& mutex);
        ~Turn();

        // False when the stop came before the turn did: nothing is held.
        bool isHeld() const { return m_held; }
        // Held: when others wait, they all have their turn before this returns, held
        // again; false (nothing held) when the stop came meanwhile.
        bool letWaitingGoFirst();

    private:
        Q_DISABLE_COPY(Turn)

        CFairMutex& m_mutex;
        bool m_held;
    };

private:
    Q_DISABLE_COPY(CFairMutex)

    // False, not taken, when the calling thread's stop comes first.
    bool lock();
    void unlock();
    bool othersWait();

    QMutex m_mutex;
    QWaitCondition m_turn;
    quint64 m_nextTicket = 0;
    quint64 m_serving = 0;
    QSet<quint64> m_abandoned; // tickets whose waiters were stopped, passed over in turn
};
