#pragma once

#include "cchannel.h"

#include <QHostAddress>

#include <memory>

class CAbstractChannelsState;
class QTcpSocket;

// One TCP connection of the IP channel as the protocol over it sees it: raw bytes
// both ways, counted in the connection's row of the channels state. Owns the socket.
//
// Thread: made by the connection thread and used only there, by the protocol that
// owns it.
class CIpChannel : public CChannel
{
public:
    CIpChannel(QTcpSocket* socket, int channelStateId, CAbstractChannelsState* channelsState);
    ~CIpChannel() override;

    void disconnectFromAbonent() override;
    bool isConnected() const override;
    // Hands the whole frame to the socket; a write that cannot finish within
    // "Details/maxWritingTime" breaks the connection.
    void write(const QByteArray& data) override;
    // What the socket holds, up to maxBytes; never waits.
    QByteArray read(int maxBytes) override;
    // The block size of the channel settings less what still waits in the socket.
    int freeWriteSpace() const override;
    // The peer's address, an IPv4 one without its IPv6 mapping.
    QString peerAddress() const override;
    // True when the abonent's IP settings lead to the peer's address, resolved as a call
    // resolves it: a typed IPv4 address as typed, a host name through the resolver.
    bool mayBeAbonent(const QByteArray* abonentSettings) const override;

    // How much the socket takes in ahead of the protocol: little while the peer has
    // not introduced itself (its greeting is a few short frames), enough for the
    // largest blocks once it has.
    void limitReadAhead(bool limited);

private:
    std::unique_ptr<QTcpSocket> m_socket;
    const QHostAddress m_peerAddress;
    const int m_channelStateId;
    CAbstractChannelsState* const m_channelsState;
};
