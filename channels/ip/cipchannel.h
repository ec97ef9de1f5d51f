#pragma once

#include "cchannel.h"

#include <QHostAddress>

#include <functional>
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
    // Where a refused peer is reported: its address and the text.
    using RefusalReport = std::function<void(const QString& address, const QString& text)>;

    CIpChannel(QTcpSocket* socket, int channelStateId, CAbstractChannelsState* channelsState,
               RefusalReport reportRefusal = RefusalReport());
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
    // True when the abonent's IP settings lead to the peer's address, resolved as a call
    // resolves it: a typed IPv4 address as typed, a host name through the resolver.
    // A refusal names the name and the address.
    bool mayBeAbonent(const QString& name, const QByteArray* abonentSettings) const override;
    QString peerText() const override;

    // The peer's address as CIpThread::addressText gives it.
    QString peerAddress() const;

    // The socket's read buffer: what the protocol's frame budget allows, and no more
    // than 64 KiB while the peer has not introduced itself (its greeting is a few short
    // frames). A full buffer leaves the rest to TCP, which holds the peer back.
    void setReadAhead(int bytes) override;
    void limitReadAhead(bool limited);

private:
    void applyReadAhead();

    std::unique_ptr<QTcpSocket> m_socket;
    const QHostAddress m_peerAddress;
    const int m_channelStateId;
    CAbstractChannelsState* const m_channelsState;
    const RefusalReport m_reportRefusal;
    qint64 m_readAhead;
    bool m_greeting = false;
};
