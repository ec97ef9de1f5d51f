#pragma once

#include <QElapsedTimer>

class CAbstractProtocol;
class CTransferHost;

// The idle end of a connection: each side tells the other once that it has nothing to
// send, and the connection ends once both have said so for the idle time; new work on
// either side takes its word back. On a line a plug-in keeps open, this side first waits
// the keep time before it says so, and the end waits the keep-alive time.
//
// Thread: the connection's.
class CIdleEnd
{
public:
    // The protocol and the host, its connection's, must outlive the object.
    CIdleEnd(CAbstractProtocol& protocol, CTransferHost& host);

    // ms both sides idle before the end; s the same with a kept connection.
    void setLimits(int nothingToSendTimeout, int keepAliveTimeout);
    // At the start of a connection.
    void reset();

    // This side has no work: true when the peer was told, or the kept connection's wait began.
    bool announceNothingToSend();
    // The peer said it has nothing to send.
    void onNothingToSend();
    // This side found work; the peer offered work.
    void ownWorkFound();
    void peerWorkFound();
    // Every tick of the working connection: ends it when both sides were idle long enough.
    void checkIdle();
    // This side ended the connection for idleness.
    bool ended() const { return m_idleEnd; }

private:
    Q_DISABLE_COPY(CIdleEnd)

    CAbstractProtocol& m_protocol;
    CTransferHost& m_host;
    int m_nothingToSendTimeout = 0;
    int m_keepAliveTimeout = 0;
    bool m_nothingToSend = false;
    bool m_peerNothingToSend = false;
    bool m_idleEnd = false;
    QElapsedTimer m_idleTimer;
};
