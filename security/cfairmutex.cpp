#include "cfairmutex.h"

void CFairMutex::lock()
{
    QMutexLocker lock(&m_mutex);
    const quint64 ticket = m_nextTicket++;
    while (ticket != m_serving)
        m_turn.wait(&m_mutex);
}

void CFairMutex::unlock()
{
    QMutexLocker lock(&m_mutex);
    ++m_serving;
    m_turn.wakeAll();
}

void CFairMutex::letWaitingGoFirst()
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_nextTicket == m_serving + 1)
            return;
    }
    unlock();
    lock();
}
