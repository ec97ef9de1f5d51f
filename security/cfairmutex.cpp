#include "cfairmutex.h"

#include "cthreadstop.h"

// The interruption wakes every waiter under the mutex, so a stop between a waiter's
// check and its wait is never missed; it is made before the mutex is taken and ends
// after it is released, as it takes the mutex itself.
bool CFairMutex::lock()
{
    const CThreadStop::Interruption wake([this] {
        QMutexLocker lock(&m_mutex);
        m_turn.wakeAll();
    });
    QMutexLocker lock(&m_mutex);
    const quint64 ticket = m_nextTicket++;
    while (ticket != m_serving) {
        if (CThreadStop::requestedHere()) {
            m_abandoned.insert(ticket);
            return false;
        }
        m_turn.wait(&m_mutex);
    }
    return true;
}

void CFairMutex::unlock()
{
    QMutexLocker lock(&m_mutex);
    ++m_serving;
    while (m_abandoned.remove(m_serving))
        ++m_serving;
    m_turn.wakeAll();
}

bool CFairMutex::othersWait()
{
    QMutexLocker lock(&m_mutex);
    return m_nextTicket - m_serving - 1 > quint64(m_abandoned.size());
}

CFairMutex::Turn::Turn(CFairMutex& mutex)
    : m_mutex(mutex)
    , m_held(mutex.lock())
{
}

CFairMutex::Turn::~Turn()
{
    if (m_held)
        m_mutex.unlock();
}

bool CFairMutex::Turn::letWaitingGoFirst()
{
    if (!m_held || !m_mutex.othersWait())
        return m_held;
    m_mutex.unlock();
    m_held = m_mutex.lock();
    return m_held;
}
