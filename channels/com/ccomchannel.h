#pragma once

#include "ccompacket.h"
#include "cchannel.h"

#include <QElapsedTimer>
#include <QList>
#include <QSet>
#include <QString>

#include <atomic>

class CAbstractChannelsState;
class CSerialLine;

// The modem channel's link: a reliable byte stream over an open serial line, made of
// numbered Data frames that the receiver confirms selectively and the sender writes
// again until they are confirmed. All the work (receiving, confirming, resending,
// pacing the line) happens inside read(); there is no timer and no thread of its own.
//
// Thread: everything is called from the thread of the connection that owns the
// channel (the line's thread); nothing is locked.
class CComChannel : public CChannel
{
public:
    // line: open, owned by the line thread, never closed here.
    CComChannel(CSerialLine* line, CAbstractChannelsState* channelsState, int channelStateId);
    ~CComChannel() override;

    // The modem hang-up: the queued frames first, then "+++", and "ATH" after the
    // first "OK".
    void disconnectFromAbonent() override;
    // Open, and the carrier-detect line is on.
    bool isConnected() const override;
    // Cuts data into Data packets and queues them, topping up a last packet that is not
    // yet on the line; never refuses and writes nothing.
    void write(const QByteArray& data) override;
    // One step of the link, then up to maxBytes delivered bytes.
    QByteArray read(int maxBytes) override;
    // The block size (less when packets are tiny), or 0 while the queue or the
    // receiver's window is full.
    int freeWriteSpace() const override;

    // b comes after a within the receiver's window: 1..119 ahead, 1..120 across 255.
    static bool numberLessThan(quint8 a, quint8 b);

    // The block size of the plug-in's loaded channel settings, read at each use.
    static void setBlockSize(int blockSize);

    // The line thread's stop flag: once set, the hang-up gives up its waits and leaves
    // the line to the thread, which drops DTR and closes the port. Must outlive the
    // channel.
    void setStopFlag(const std::atomic_bool* stop) { m_stop = stop; }

    // The widest span of numbers between the oldest unconfirmed packet and the newest a
    // receiver still takes.
    static constexpr int ReceiverWindow = 119;

    // Sleeps msecs, or until *stop is set (stop may be null).
    static void pauseUnlessStopped(int msecs, const std::atomic_bool* stop);

protected:
    // The link's tunables under "Details/<prefix>...", read once per process.
    struct Tunables
    {
        int maxBytesToWrite;
        int maxBytesInQueue;
        int resendInterval;
        int confirmationInterval;
        int drainTimeout;
    };
    static Tunables readTunables(const QString& prefix);
    static const Tunables& modemTunables();

    CComChannel(int channelType, const Tunables& tunables, const QString& source, CSerialLine* line,
                CAbstractChannelsState* channelsState, int channelStateId);

    virtual int blockSize() const;
    // One received frame.
    virtual void computePacket(const CComPacket& packet);
    void sendPackets();

    void discardInput();
    // Before the line is dropped: writes what is queued until the peer has confirmed
    // it all, the carrier is gone, the peer stays silent or the drain time-out passes.
    void drainQueue();
    bool stopRequested() const { return m_stop && m_stop->load(); }
    QString source() const { return m_source; }
    CSerialLine* line() const { return m_line; }
    bool m_isOpen = true;

private:
    Q_DISABLE_COPY(CComChannel)

    int packetDataLimit() const;
    int writeOffer() const;
    int packetsOfLargestWrite() const;
    // Takes in what the line brought, confirms and (re)sends; waits up to wait ms for
    // the line to take or bring bytes.
    void step(int wait);
    void pause(int msecs) const;
    void computeData(const CComPacket& packet);
    void computeConfirmation(const CComPacket& packet);
    void deliver(const CComPacket& packet);
    void drainReorderList();
    bool writePacket(CComPacket& packet);
    void writeConfirmation();
    bool waitForOk(QElapsedTimer& timer, int timeout);
    void writeAndWait(const QByteArray& bytes, int msecs);
    void logData(const QString& text, const QByteArray& bytes) const;
    void reportNoise();

    const Tunables m_tunables;
    const QString m_source;
    CSerialLine* const m_line;
    CAbstractChannelsState* const m_channelsState;
    const int m_channelStateId;
    const std::atomic_bool* m_stop = nullptr;

    QByteArray m_receivedData;
    QByteArray m_receiveBuffer;
    CComPacket::Scan m_scan{ 0 };
    QElapsedTimer m_noiseReport;
    QList<CComPacket> m_sendQueue;
    QList<CComPacket> m_reorderList;
    quint8 m_nextNumber = 1;
    quint8 m_expectedNumber = 1;
    int m_queuedBytes = 0;
    QSet<quint8> m_numbersToConfirm;
    QElapsedTimer m_confirmationTimer;

    static std::atomic<int> s_blockSize;
};
