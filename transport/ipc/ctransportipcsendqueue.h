#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>

#include <atomic>

// The frames waiting to go to one client of the transport daemon's IPC server. The
// engine's threads append, the connection's thread takes them out at its tick and
// writes them; an append never waits for the client.
//
// What is queued before the client is accepted waits for its hello, under a smaller
// cap, since that client has not proved who it is. A frame about a message of a
// secrecy level the client's account may not write never goes out: the levels it
// may write are set at the connection's start, and frames queued before are sorted
// then. A client that stops reading never
// grows the queue without bound: past the cap its progress and speed frames are
// dropped, and if it still grows the queue closes and the connection ends.
//
// Thread: every operation may be called from any thread.
class CTransportIpcSendQueue
{
public:
    static const int MaxFrames = 4096;
    static const int MaxBytes = 4 << 20;
    static const int MaxWaitingFrames = 512;
    static const int MaxWaitingBytes = 512 << 10;

    enum AppendResult { Queued, NotAccepted, DroppedProgress, Closed, Withheld };
    // The level of a frame that names no message.
    static const int AnyLevel = -1;

    CTransportIpcSendQueue() = default;

    // Appends a frame of the packet type about a message of the level (or AnyLevel).
    // Withheld when the client may not learn of that level. Closed is returned once,
    // by the append that closed the queue; later appends to a closed queue return
    // NotAccepted. The caps in force are frameCap() and byteCap().
    AppendResult append(qint32 type, const QByteArray& frame, int level = AnyLevel);
    // The levels the client's account may write (Global::writableLevels), once.
    void setReaderLevels(int levels);

    // Takes every frame in order and counts them in flight until written().
    QList<QByteArray> takeAll();
    void written();

    // Frames queued or being written.
    int pending() const;
    bool isEmpty() const { return pending() == 0; }

    // The hello: the frames waiting go out, under the larger cap. reset() empties the
    // queue for a new connection.
    void accept();
    bool isAccepted() const;
    void reset();
    bool isClosed() const;
    int frameCap() const;
    int byteCap() const;

    // Whether the connection's socket is still up, for a waiting stop notice.
    std::atomic_bool connected { false };

private:
    Q_DISABLE_COPY(CTransportIpcSendQueue)

    struct Frame
    {
        qint32 type;
        QByteArray bytes;
        int level;
    };

    bool mayRead(int level) const;
    bool overCap() const;
    bool dropProgress();

    mutable QMutex m_mutex;
    QList<Frame> m_frames;
    qint64 m_bytes = 0;
    int m_inFlight = 0;
    bool m_accepted = false;
    bool m_closed = false;
    int m_readerLevels = -1; // not known yet
};
