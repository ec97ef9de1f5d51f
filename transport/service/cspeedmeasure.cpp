/*
 * Keeps send and receive byte counts per secrecy level, each level with its own window. add adds
 * the bytes under the mutex, then checkTimer runs; once a level's window passes the configured
 * timeout, it emits that level's rates, closes the window and zeroes its counts.
 */
#include "cspeedmeasure.h"

#include "_ctransportipcproxy.h"
#include "csettings.h"
#include "globaldebug.h"

#include <limits>

namespace {

int speedUpdateTimeout()
{
    static const int value = CSettings().transportSpeedUpdateTimeout();
    return value;
}

int rate(qint64 bytes, qint64 windowMs)
{
    // Bytes per second, capped at int's maximum: 3000 bytes over 1500 ms gives 2000.
    return int(qMin<qint64>(bytes * 1000 / windowMs, std::numeric_limits<int>::max()));
}

} // namespace

void CSpeedMeasure::addSended(qint64 bytes)
{
    add(m_sended, bytes);
}

void CSpeedMeasure::addReceived(qint64 bytes)
{
    add(m_received, bytes);
}

void CSpeedMeasure::add(Counts& counts, qint64 bytes)
{
    const int level = Global::threadLogLevel();
    // A negative thread level, outside any message's work, counts at the highest level.
    const size_t at = size_t(level < 0 ? Global::SecrecyLevelCount - 1 : level);
    QMutexLocker lock(&m_mutex);
    counts[at] += bytes;
    checkTimer(at);
}

void CSpeedMeasure::reset()
{
    QMutexLocker lock(&m_mutex);
    m_sended.fill(0);
    m_received.fill(0);
    for (size_t level = 0; level < m_windows.size(); ++level)
        sendDataToOrmix(level);
}

// Under the lock.
void CSpeedMeasure::checkTimer(size_t level)
{
    QElapsedTimer& window = m_windows[level];
    // The first bytes after a closed window only open a new one; they stay counted in it.
    if (!window.isValid()) {
        window.start();
        return;
    }
    if (window.elapsed() < speedUpdateTimeout())
        return;
    sendDataToOrmix(level);
    window.invalidate();
    m_sended[level] = 0;
    m_received[level] = 0;
}

// Under the lock.
void CSpeedMeasure::sendDataToOrmix(size_t level)
{
    const QElapsedTimer& window = m_windows[level];
    // An unopened or zero-length window divides by 1, so the zeroed counts after reset give zero
    // rates.
    const qint64 windowMs = window.isValid() ? qMax<qint64>(1, window.elapsed()) : 1;
    emit _CTransportIpcProxy::instance()->speed(rate(m_sended[level], windowMs), rate(m_received[level], windowMs), int(level));
}
