#pragma once

#include "csimlinedevice.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

// Two simulated lines joined by a null-modem cable: what one line writes arrives at the
// other, and DTR of each side drives DSR and DCD of the other. Knobs cut the cable,
// drop, insert or corrupt bytes at a given rate, pace the bytes at a bit rate, and let
// a test see and rearrange whole frames. The cable runs in a thread of its own.
class CNullModem
{
public:
    enum Side { A = 0, B = 1 };

    // Gets each frame (see CComPacket) that side `from` wrote; returns the frames to
    // pass on, in order: none drops it, two copies duplicate it, a frame kept back and
    // returned with a later one reorders them. Runs in the cable's thread.
    using FrameFilter = std::function<QList<QByteArray>(Side from, const QByteArray& frame)>;

    // The lines are made in folder as "a" and "b".
    explicit CNullModem(const QString& folder, quint32 seed = 1);
    ~CNullModem();

    bool start();
    QString lineName(Side side) const; // "sim:<folder>/a" or ".../b"
    CSimLineDevice& device(Side side) { return *m_devices[side]; }

    void setConnected(bool connected);
    // Probability per bit of a flipped bit, per byte of a lost byte or of an added one.
    void setBitErrorRate(double rate);
    void setDropRate(double rate);
    void setInsertRate(double rate);
    // Bits per second, 10 bits a byte; 0 carries at once.
    void setBitRate(int bitRate);
    void setFrameFilter(const FrameFilter& filter);

    // Bytes side `from` put on the line so far.
    qint64 bytesWritten(Side from) const { return m_written[from].load(); }

private:
    Q_DISABLE_COPY(CNullModem)

    struct Direction
    {
        QByteArray frames; // bytes waiting to be cut into frames for the filter
        QByteArray queue;  // bytes on the wire, not yet at the far end
        double credit = 0;
        qint64 bitsToError = -1;
    };

    void run();
    void take(Side from, const QByteArray& bytes);
    QByteArray impaired(Direction& direction, const QByteArray& bytes);
    void carry(Side from, qint64 elapsedUs);
    void updateSignals();
    quint64 nextRandom();
    double uniform();
    bool chance(double rate);
    qint64 bitsToNextError(double rate);

    std::array<CSimLineDevice*, 2> m_devices {};
    std::array<Direction, 2> m_directions;
    std::array<std::atomic<qint64>, 2> m_written {};
    std::atomic<bool> m_connected { true };
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_bitRate { 0 };
    std::atomic<double> m_bitErrorRate { 0 };
    std::atomic<double> m_dropRate { 0 };
    std::atomic<double> m_insertRate { 0 };
    QMutex m_filterMutex;
    FrameFilter m_filter;
    quint64 m_random;
    std::thread m_thread;
};
