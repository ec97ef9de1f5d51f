#pragma once

#include "cipcframereader.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTcpSocket>

#include <memory>

class CIpcPacket;
class CIpcPacketCache;

// The client end of the transport daemon's IPC protocol, blocking: each call waits
// on the socket for at most its time-out. The handshake is the client's part of the
// exchange (the version, the answer to the challenge with the installation's IPC
// key, the hello); the packets after it are the caller's.
//
// Thread: one thread, which need not run an event loop.
class CTransportIpcClient
{
public:
    enum Result {
        Ok,
        NotReachable, // nothing listens, or the connection broke off
        WrongVersion, // the daemon speaks another version
        Refused,      // the daemon answered Stopping: wrong key or another start folder
        TimedOut,
        BadData,      // a frame the protocol does not have
        NotTheDaemon  // the port is held by an account that is not the daemon's
    };

    CTransportIpcClient();
    ~CTransportIpcClient();

    // Connected only to a socket of the daemon's account, as the kernel tells it
    // (CIpcDaemonIdentity::foreignListener), before anything is sent: another listener
    // is let go with NotTheDaemon.
    Result connectToDaemon(quint16 port, int timeout);
    // Until the daemon has accepted the hello: the first packet after it that is not
    // Stopping (the channel table, or StillAlive at the latest) is kept for read().
    Result handshake(const QString& name, const QString& startFolder, int timeout);

    void send(const CIpcPacket& packet);
    void sendFrame(const QByteArray& frame);
    // Waits until everything sent has left.
    bool flush(int timeout);

    // The next packet, valid until the next read; null with the reason in *result
    // (Ok is never given with null).
    const CIpcPacket* read(int timeout, Result* result = nullptr);

    QTcpSocket& socket() { return m_socket; }
    void disconnectFromDaemon();

    // The Russian text for a result, for people.
    static QString resultText(Result result);

private:
    Q_DISABLE_COPY(CTransportIpcClient)

    void sendVersion();
    // Waits for the daemon's version and challenge, then writes the answer and the hello
    // in one write.
    Result answerChallenge(const QString& name, const QString& startFolder, int timeout);
    Result awaitAcceptance(int timeout);

    // The next frame body, from the kept ones first.
    Result readBody(int timeout, QByteArray* body);
    Result expect(qint32 type, int timeout, const CIpcPacket** packet);

    QTcpSocket m_socket;
    CIpcFrameReader m_reader;
    std::unique_ptr<CIpcPacketCache> m_packets;
    QList<QByteArray> m_kept;
};
