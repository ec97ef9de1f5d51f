#include "cspeedmeasure.h"

#include "_ctransportipcproxy.h"
#include "csettings.h"

#include <limits>

namespace {

int speedUpdateTimeout()
{
    static const int value = CSettings().transportSpeedUpdateTimeout();
    return value;
}

int rate(qint64 bytes, qint64 windowMs)
{
    return int(qMin<qint64>(bytes * 1000 / windowMs, std::numeric_limits<int>::max()));
}

} // namespace

void CSpeedMeasure::addSended(qint64 bytes)
{
    QMutexLocker lock(&m_mutex);
    m_sended += bytes;
    checkTimer();
}

void CSpeedMeasure::addReceived(qint64 bytes)
{
    QMutexLocker lock(&m_mutex);
    m_received += bytes;
    checkTimer();
}

void CSpeedMeasure::reset()
{
    QMutexLocker lock(&m_mutex);
    m_sended = 0;
    m_received = 0;
    sendDataToOrmix();
}

// Under the lock.
void CSpeedMeasure::checkTimer()
{
    if (!m_window.isValid()) {
        m_window.start();
        return;
    }
    if (m_window.elapsed() < speedUpdateTimeout())
        return;
    sendDataToOrmix();
    m_window.invalidate();
    m_sended = 0;
    m_received = 0;
}

// Under the lock.
void CSpeedMeasure::sendDataToOrmix()
{
    const qint64 windowMs = m_window.isValid() ? qMax<qint64>(1, m_window.elapsed()) : 1;
    emit _CTransportIpcProxy::instance()->speed(rate(m_sended, windowMs), rate(m_received, windowMs));
}
