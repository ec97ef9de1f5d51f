/*
 * Each thread's stop lives in a thread-local pointer that Bindings set and restore in nested
 * order, and registered Interruptions are run under the stop's mutex.
 */
#include "cthreadstop.h"

namespace {

thread_local CThreadStop* t_current = nullptr;

} // namespace

void CThreadStop::request()
{
    QMutexLocker lock(&m_mutex);
    // The flag is set under the same mutex the Interruption constructor takes, so each
    // interruption runs once: either request() finds it listed or its constructor sees the flag.
    m_requested = true;
    for (const Interruption* interruption : qAsConst(m_interruptions))
        interruption->m_interrupt();
}

void CThreadStop::reset()
{
    QMutexLocker lock(&m_mutex);
    m_requested = false;
}

CThreadStop* CThreadStop::current()
{
    return t_current;
}

bool CThreadStop::requestedHere()
{
    return t_current && t_current->isRequested();
}

CThreadStop::Binding::Binding(CThreadStop& stop)
    : m_previous(t_current)
{
    t_current = &stop;
}

CThreadStop::Binding::~Binding()
{
    // This restores the binding that was current at construction, so Bindings must end in the
    // reverse order of their creation.
    t_current = m_previous;
}

CThreadStop::Interruption::Interruption(std::function<void()> interrupt, CThreadStop* stop)
    : m_stop(stop)
    , m_interrupt(std::move(interrupt))
{
    if (!m_stop)
        return;
    QMutexLocker lock(&m_stop->m_mutex);
    m_stop->m_interruptions.append(this);
    if (m_stop->m_requested)
        m_interrupt();
}

CThreadStop::Interruption::~Interruption()
{
    if (!m_stop)
        return;
    QMutexLocker lock(&m_stop->m_mutex);
    m_stop->m_interruptions.removeOne(this);
}
