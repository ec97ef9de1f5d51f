#pragma once

#include "cabstractprotocol.h"
#include "clinkframereader.h"
#include "cpacketcache.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QVector>

#include <atomic>
#include <memory>

class CPacket;
class CPacketsFactory;
class CSpeedMeasure;
class QTimer;

// The link layer of a connection between two transport daemons: packets as frames on
// the channel's byte stream, one tick every "Details/transportProtocolInterval" ms, and
// one at once when the plug-in tells of an arrival (inputArrived(), through
// CAbstractProtocol::readOnArrival), that reads every
// complete frame the channel holds and hands each upper packet to
// processPacket() (then once more with null, and once with null per tick that ends on
// an incomplete frame, so the upper protocol can send), an MD4 check of the upper
// frames every "Details/transportProtocolHashCheckCount" of them, pings at half the
// silence limit the peer announced, its own silence limit, and an orderly end with a
// one-byte reason.
//
// A frame of a length outside 2.."Details/transportProtocolMaxFrameSize" (and no longer
// than the budget of received frames, CReceiveBudget), of a type nobody knows, or
// whose payload does not decode exactly, ends the connection: the peer is not speaking
// this protocol. So does a hash check that fails; after either, nothing more the peer
// sent is read. A frame that waits for room in the budget is not read meanwhile, and
// its wait does not count as the peer's silence.
//
// A packet the upper protocol acts on only under a check (awaitsCheck()) is held, still
// counted in the budget, and handed up only once the hash check the peer sends right
// after it has matched; a frame of the upper protocol before that check, a check that
// fails, the end of the connection, or no check within "Details/transportProtocolAnswerTimeout"
// drops it unhandled and ends the connection. On the sending side every packet of a type
// the upper protocol names (sendsCheckAfter()) goes with such a check right after it.
// Held packets written back to back in one tick towards a peer that takes them together
// (checkMayWait()) share one check after the last of them, at most MaxHeldPackets and
// MaxHeldBatchBytes: a slow line carries one check frame, not one per packet. The
// receiver holds them all and hands them up in order once that check matched.
//
// Thread: made, started and ticked in the plug-in's connection thread, where the
// tick timer lives; stop() is the only operation for other threads.
class CBaseProtocol : public CAbstractProtocol
{
    Q_OBJECT

public:
    // Reasons of the link layer; the upper protocol's start at 64.
    enum DisconnectReason : char {
        ReasonStop = 0,
        ReasonHashMismatch = 1,
        ReasonSilence = 2
    };

    // The link's settings, read once per process; a protocol may be given its own.
    struct Tuning
    {
        int tickInterval;   // ms
        int silentTimeout;  // ms, 0 = no limit
        int hashCheckCount; // upper frames between checks, 0 = no checks sent
        int maxFrameSize;   // bytes of a frame body
        int heldTimeout = 60000; // ms a held packet waits for its check
    };
    static Tuning processTuning();

    // The longest frame a peer may send before it has introduced itself.
    static constexpr qint32 GreetingFrameSize = 64 * 1024;
    // Held packets one check may cover: a batch grows past its first packet only while
    // both bounds hold, on the sending side and the receiving one alike.
    static constexpr int MaxHeldPackets = 32;
    static constexpr int MaxHeldBatchBytes = 64 * 1024;

    // Takes ownership of the channel.
    explicit CBaseProtocol(CChannel* channel);
    ~CBaseProtocol() override;

    // Resets the link and starts the tick timer in the calling thread.
    void start() override;
    // Sets the stop flag; the next tick ends the connection. Any thread.
    void stop() override;

    // Sends one packet as a frame, and the hash check after it where sendsCheckAfter().
    void write(const CPacket& packet);
    // Sends the disconnect packet with the reason, then ends the channel's connection.
    void disconnectFromAbonent(char reason);
    virtual QString disconnectReasonText(char reason) const;

    // Before start().
    void setTuning(const Tuning& tuning);
    const Tuning& tuning() const { return m_tuning; }
    // Where every frame's bytes are counted; not owned; null counts nothing.
    void setSpeedMeasure(CSpeedMeasure* measure) { m_speedMeasure = measure; }

    int pingInterval() const { return m_pingInterval; }

public slots:
    void tick();
    // The channel received bytes: ticks at once, unless a tick is running (a write that
    // waits may let the arrival be told in it); the next timed tick comes an interval
    // later.
    void inputArrived();

protected:
    // At the end of start(); the default restarts the silence limit and stops pings.
    virtual void onStart();
    // When the protocol ends, before finished().
    virtual void onStop();
    // The upper protocol's handler: a packet, valid only during the call, or null.
    virtual void processPacket(CPacket* packet) = 0;
    // A received hash check matched: every upper packet handled so far arrived intact.
    virtual void onHashMatched();
    // What the peer sent since the last matched check cannot be trusted (the check
    // failed, or a frame could not be read): no packet is handled after this call, and
    // the connection ends at the next tick. text says why.
    virtual void onLinkCorrupted(const QString& text);
    // A new factory of the upper protocol's packets; the link layer owns it.
    virtual CPacketsFactory* packetsFactory() = 0;
    // Whether a received packet of the upper protocol takes effect only once the hash
    // check the peer sends right after it has matched. Asked at each such frame.
    virtual bool awaitsCheck(const CPacket& packet) const;
    // Whether a packet of the upper type goes with the hash check that covers it and
    // every upper frame written before it, at once, even when the periodic checks are
    // off: a peer that acts on the packet only under a check need not wait.
    virtual bool sendsCheckAfter(quint16 type) const;
    // Whether a packet of the upper type may wait for the check after the held packets
    // written after it in the same tick: the peer holds packets of the type and takes
    // several of them before one check. Asked only where sendsCheckAfter().
    virtual bool checkMayWait(quint16 type) const;
    // How the log names a packet type.
    virtual QString packetName(quint16 type) const;
    // The level of the message being received, whose rates the received bytes count in;
    // -1: none, they count at the highest level.
    virtual int receivingLevel() const { return -1; }

    // Sends the hash check of the upper frames written since the last one now, unless
    // none was written, even when the periodic checks are off.
    void checkSentFrames();

    // The silence limit in ms that the peer announced: pings go out at half of it.
    // Clamped to 0..300000 first, so no value of the peer makes a ping every tick.
    void setPeerSilentTimeout(int milliseconds);
    // The reason the peer gave for ending the connection, or -1 while it gave none.
    int peerDisconnectReason() const { return m_peerReason; }

    // While the peer has not introduced itself only the short packets of a greeting
    // may come: frames are held to GreetingFrameSize, so that no one unknown makes
    // the connection hold a long frame. Applies from the next frame on.
    void limitFramesToGreeting(bool limited);

private:
    Q_DISABLE_COPY(CBaseProtocol)

    struct HeldFrame
    {
        QByteArray body;
        quint16 type;
    };

    enum FrameResult {
        FrameDone,
        FrameIncomplete,
        FrameRefused
    };

    qint32 longestFrame() const;
    FrameResult readFrame();
    bool dispatch(CPacket* packet, quint16 type, const QByteArray& body);
    void processBasePacket(CPacket* packet);
    bool batchHasRoom(int count, qint64 bytes, int bodySize) const;
    void releaseHeld();
    void dropHeld();
    void checkHeldTime();
    void refuse(const QString& text);
    void sendDisconnect(char reason);
    void finish(bool disconnectChannel);
    void afterFrames();
    void sendHashCheck();
    void dump(const QString& what, const QByteArray& body) const;
    bool dumpData();

    std::unique_ptr<QTimer> m_tickTimer;
    std::atomic<bool> m_stopFlag{false};
    bool m_running = false;
    bool m_ticking = false;
    Tuning m_tuning;
    CLinkFrameReader m_frames;
    CPacketCache m_packets;
    int m_sentCount = 0;
    QCryptographicHash m_sentDigest{QCryptographicHash::Md4};
    QCryptographicHash m_receivedDigest{QCryptographicHash::Md4};
    QElapsedTimer m_silenceTimer;
    QElapsedTimer m_writeTimer;
    bool m_checkDue = false; // held packets were written that no check covers yet
    int m_batchCount = 0;
    qint64 m_batchBytes = 0;
    QVector<HeldFrame> m_held; // the packets that wait for their check, in order
    qint64 m_heldBytes = 0;
    QElapsedTimer m_heldTimer;
    int m_pingInterval = 0;
    int m_peerReason = -1;
    bool m_dumpData = false;
    bool m_dumpDataRead = false;
    CSpeedMeasure* m_speedMeasure = nullptr;
};
