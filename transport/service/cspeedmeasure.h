#pragma once

#include "globallevels.h"

#include <QElapsedTimer>
#include <QMutex>

#include <array>

// Counts every byte that any link layer of the daemon writes or reads and reports the
// daemon's send and receive rates, in bytes per second over the window's real length,
// on _CTransportIpcProxy::speed once per "Details/transportSpeedUpdateTimeout" while
// bytes flow. The first byte after a quiet spell opens a new window. Each level's rates
// and windows are its own: a byte counts at the level the calling thread works at for a message
// (Global::threadLogLevel), one outside any message's work at the highest level, so that
// a level's clients never see the rates of another level's transfers.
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

    using Counts = std::array<qint64, Global::SecrecyLevelCount>;

    void add(Counts& counts, qint64 bytes);
    void checkTimer(size_t level);
    void sendDataToOrmix(size_t level);

    QMutex m_mutex;
    Counts m_sended {};
    Counts m_received {};
    std::array<QElapsedTimer, Global::SecrecyLevelCount> m_windows;
};
