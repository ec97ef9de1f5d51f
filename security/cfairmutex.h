#pragma once

#include <QMutex>
#include <QWaitCondition>

// A mutex taken in the order it was asked for, so that a holder that lets the others
// go (letWaitingGoFirst) has every one of them served before it goes on. Lockable as
// std::lock_guard and std::unique_lock expect it.
//
// Thread: any; a holder must not ask for it again.
class CFairMutex
{
public:
    CFairMutex() = default;

    void lock();
    void unlock();

    // Held: when others wait, they all have their turn before this returns, held again.
    void letWaitingGoFirst();

private:
    Q_DISABLE_COPY(CFairMutex)

    QMutex m_mutex;
    QWaitCondition m_turn;
    quint64 m_nextTicket = 0;
    quint64 m_serving = 0;
};
