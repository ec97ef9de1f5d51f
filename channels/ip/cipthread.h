#pragma once

#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

class CAbstractProtocol;
class CIpChannel;
class CIpServer;
class QHostAddress;
class QTcpSocket;

// The thread of one TCP connection of the IP channel, incoming (an accepted socket
// descriptor) or outgoing (a call to an address and port). Once the connection
// stands it runs the host's protocol over a CIpChannel in its event loop, keeps the
// connection's row of the channels state and reports the connection to the host
// through the server's signals. The server reuses a finished thread for the next
// connection; its connection id stays.
//
// Everything the thread logs is about its peer (Global::setThreadPeer with the peer's
// address): a peer cannot make the logs grow at its will. An outgoing call leaves from
// the address the channel listens on, when one is set, so that the called peer sees
// the address it knows this station by.
//
// Thread: the object belongs to the server's thread, which sets it up, starts it and
// may call stop(), keepAlive() and abonentName() at any time. run(), the socket, the
// channel and the protocol live in the connection's own thread, which emits
// connected, notConnected and disconnected, in that order for each connection.
class CIpThread : public QThread
{
    Q_OBJECT

public:
    enum Direction {
        Incoming = 0,
        Outgoing = 1
    };

    CIpThread(CIpServer* server, int connectionId);
    ~CIpThread() override;

    // Set-up before QThread::start(). acceptedAt orders the incoming connections;
    // address is the peer's, as addressText() gives it.
    void setIncoming(qintptr socketDescriptor, qint64 acceptedAt, const QString& address);
    void setOutgoing(const QString& abonentName, const QString& address, int port);

    // An address as the logs show it and the server counts it: an IPv4 peer of a
    // dual-stack socket without the "::ffff:" prefix.
    static QString addressText(const QHostAddress& address);
    static QString peerAddressOf(const QTcpSocket& socket);

    int connectionId() const { return m_connectionId; }
    // The called abonent, or the name the peer identified itself with.
    QString abonentName() const;
    // The peer's address: the accepted one's, or the called one as set up.
    QString peerAddress() const { return m_address; }

    // Running an incoming connection: it holds one of the server's places for incoming
    // connections until its thread has ended, told to stop or not.
    bool holdsIncomingPlace() const;
    // Holding an incoming place while the peer has not given a valid visiting card.
    bool isUnidentified() const;
    // Told to stop: its place is on its way to being free.
    bool isLeaving() const { return m_stopRequested; }
    // The peer has sent something; it is no more identified for that.
    bool peerHasSpoken() const { return m_peerSpoke; }
    // Identified and not leaving, while the frame it receives waits for room in memory:
    // the turn of that wait (CAbstractProtocol::waitingTurn), else 0.
    quint64 waitingTurn() const;
    qint64 acceptedAt() const { return m_acceptedAt; }

    // Abandons a pending call or asks the running protocol to end.
    void stop();
    // Ends an unidentified connection to make room for a newer one; the thread says
    // so in the logs as it ends.
    void evict();
    // Keeps the running connection open after its exchange.
    void keepAlive();

protected:
    void run() override;

private slots:
    // Runs in the connection's thread, so that connected reaches the host before the
    // connection's disconnected.
    void remoteAbonentNameChanged(const QString& name);

private:
    Q_DISABLE_COPY(CIpThread)

    void runConnection();
    QTcpSocket* acceptIncoming();
    QTcpSocket* connectOutgoing();
    void bindToListenAddress(QTcpSocket* socket);
    void waitForConnection(QTcpSocket* socket);
    void dropCall(QTcpSocket* socket);
    void runProtocol(QTcpSocket* socket);
    void closeIfUnidentified();
    void finishConnection();
    void reportUnidentifiedEnd();

    QString label() const;
    void setAbonentName(const QString& name);
    void workLog(const QString& source, const QString& text) const;

    CIpServer* const m_server;
    const int m_connectionId;
    Direction m_direction = Incoming;
    QString m_address;
    int m_port = 18001;
    qintptr m_socketDescriptor = 0;
    qint64 m_acceptedAt = 0;
    int m_channelStateId = 0;
    std::atomic_bool m_stopRequested { false };
    std::atomic_bool m_evicted { false };
    std::atomic_bool m_peerSpoke { false };
    // The running protocol's channel; connection thread only.
    CIpChannel* m_channel = nullptr;

    // Guards m_protocol against stop() and keepAlive(), and m_abonentName.
    mutable QMutex m_mutex;
    CAbstractProtocol* m_protocol = nullptr;
    QString m_abonentName;
};
