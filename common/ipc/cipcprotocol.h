#pragma once

#include "cipcframereader.h"

#include <QByteArray>
#include <QObject>

#include <atomic>
#include <memory>

class CIpcFrameBudget;
class CIpcPacket;
class CIpcPacketCache;
class CIpcPacketsFactory;
class QTcpSocket;
class QTimer;

// One end of a local IPC connection over TCP. The protocol, its socket and its timer
// live in one thread: every 20 ms the reader hands each complete frame that has
// arrived to processPacket, in order, then calls processPacket(nullptr) once while
// connected, the subclass's heartbeat for timed work and sending. stop() is the only
// way in from other threads.
//
// The protocol ends, emitting finished, when stop() was asked for, when the peer has
// gone (onStop runs only then), or on input no writer of the system produces: a
// malformed frame, a type the factory does not know, a packet shorter than its fields.
class CIpcProtocol : public QObject
{
    Q_OBJECT

signals:
    // The protocol has stopped, in its own thread.
    void finished();

public:
    explicit CIpcProtocol(QObject* parent = nullptr);
    ~CIpcProtocol() override;

    // Takes ownership of a socket without parent, living in this protocol's thread;
    // a different socket held before is deleted.
    void setSocket(QTcpSocket* socket);
    // For a connection a server accepted, before start: the account the kernel says
    // owns the peer's end. Until the subclass calls helloAccepted, frames above
    // UnauthenticatedFrameSize end the connection and the socket buffers little more.
    void setAcceptedPeer(uint userId);
    // Before start, for an accepted peer: its frames' bodies are read only within its
    // account's share of the budget (CIpcFrameReader), which its connections share.
    void setFrameBudget(std::shared_ptr<CIpcFrameBudget> budget);

    // The complete frame of a packet. Safe from any thread.
    static QByteArray toByteArray(const CIpcPacket& packet);

    // Writes one or more frames. When the peer does not take them within
    // "Details/ipcSocketMaxWriteTime", or the socket is not connected, the connection
    // is dropped and the protocol ends at its next tick; the caller is not told.
    void write(const QByteArray& data);

    // The 64-byte answer to a key-exchange challenge: SHA3-512 of the data followed
    // by the salt of the system's IPC key, every byte XOR-ed with the key's mask first.
    // Empty when the process has no key (CIpcKey::shared): no answer is then right.
    static QByteArray protectHash(const QByteArray& data);

    // The largest body a peer not yet accepted may send.
    static const qint32 UnauthenticatedFrameSize = 64 * 1024;
    // What the socket of an accepted peer buffers; a body is gathered by the reader.
    static const qint32 SocketBufferSize = 2 * 1024 * 1024;
    // "Details/ipcMaxFrameSize": the largest body any peer may send, read once.
    static int maxFrameSize();

public slots:
    // In the socket's thread: clear, then onStart, then the reader starts.
    void start();
    // From any thread: the next tick stops the protocol, without onStop.
    void stop();

protected:
    // Each packet read, valid only until the next frame of its type (copy what you
    // keep); nullptr once at the end of every tick while connected.
    virtual void processPacket(CIpcPacket* packet) = 0;
    // The connection's socket, null before setSocket; in the protocol's thread only.
    QTcpSocket* socket() const { return m_socket.get(); }
    // stop() was asked for: long work of processPacket gives up.
    bool stopRequested() const { return m_stopRequested; }
    // From setAcceptedPeer; false (and no account) for a connection this end made.
    bool peerUserId(uint* userId) const;
    // The peer has proved itself: frames up to "Details/ipcMaxFrameSize" from now on.
    void helloAccepted();
    // A new factory of the protocol's packets; asked once, at the first start.
    virtual std::unique_ptr<CIpcPacketsFactory> packetsFactory() const = 0;
    virtual void onStart();
    // Resets the subclass's state, at every start and when the protocol ends.
    virtual void clear();
    // The peer has gone.
    virtual void onStop();

private slots:
    void internalTick();

private:
    Q_DISABLE_COPY(CIpcProtocol)

    void limitUnauthenticated();
    void readFrames();
    void logBudgetWait();
    void fail(const QString& text);
    void finish(bool peerGone);

    std::unique_ptr<QTcpSocket> m_socket;
    std::unique_ptr<QTimer> m_timer;
    std::unique_ptr<CIpcPacketCache> m_packets;
    std::shared_ptr<CIpcFrameBudget> m_budget;
    bool m_budgetWaitLogged = false; // for the frame under way
    std::atomic_bool m_stopRequested { false };
    CIpcFrameReader m_reader;
    bool m_accepted = false; // made for a server's connection
    bool m_helloAccepted = false;
    uint m_peerUserId = 0;
};
