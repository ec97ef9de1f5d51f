/*
 * Turns the byte count of one transfer into a whole percentage and emits it on the proxy's
 * messageProgress signal. addTransmitted updates the figure and decides when to call
 * notifyClients, which restarts the throttle timer and clears the changed flag.
 */
#include "cmessageprogress.h"

#include "_ctransportipcproxy.h"
#include "csettings.h"

namespace {

int progressUpdateTimeout()
{
    static const int value = CSettings().transportProgressUpdateTimeout();
    return value;
}

} // namespace

void CMessageProgress::addTransmitted(qint64 bytes, bool notify)
{
    m_transmitted += bytes;
    // With no total size there is no percentage, but the bytes are still counted.
    if (m_totalSize <= 0)
        return;
    const int percent = int(qMin<qint64>(m_transmitted * 100 / m_totalSize, 100));
    if (percent != m_percent) {
        m_percent = percent;
        m_changed = true;
        if (!m_timer.isValid())
            m_timer.start();
    }
    if (!notify || !m_timer.isValid())
        return;
    const qint64 elapsed = m_timer.elapsed();
    const int interval = progressUpdateTimeout();
    // With an interval of 500 ms, a new figure goes out after 500 ms and an unchanged one after
    // 1000 ms.
    if (m_changed ? elapsed > interval : elapsed > 2 * interval)
        notifyClients();
}

void CMessageProgress::clear()
{
    m_percent = -1;
    m_transmitted = 0;
    m_totalSize = 0;
    m_headerSize = 0;
    m_abonentNames.clear();
    m_timer.invalidate();
    m_changed = false;
}

void CMessageProgress::notifyClients()
{
    emit _CTransportIpcProxy::instance()->messageProgress(m_messageId, m_abonentNames, m_percent, m_transit, m_level);
    m_timer.start();
    m_changed = false;
}
