#pragma once

#include <QElapsedTimer>
#include <QMutex>

// Counts every byte that any link layer of the daemon writes or reads and reports the
// daemon's send and receive rates, in bytes per second over the window's real length,
// on _CTransportIpcProxy::speed once per "Details/transportSpeedUpdateTimeout" while
// bytes flow. The first byte after a quiet spell opens a new window.
//
// Thread: every operation may be called from any thread (all protocol threads share
// the one object); the signal is emitted inside the lock.
class CSpeedMeasure
{
public:
    CSpeedMeasure() = default;

    void addSended(qint64 bytes);
    void addReceived(qint64 bytes);
    // Forgets the counts and reports zero rates at once.
    void reset();

private:
    Q_DISABLE_COPY(CSpeedMeasure)

    void checkTimer();
    void sendDataToOrmix();

    QMutex m_mutex;
    qint64 m_sended = 0;
    qint64 m_received = 0;
    QElapsedTimer m_window;
};
