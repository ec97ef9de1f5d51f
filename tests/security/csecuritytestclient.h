#pragma once

// A blocking client of the security daemon for tests. Its waits keep the calling
// thread's events going, so that a daemon served from the same thread accepts it.

#include "cipcpacket.h"
#include "freeport.h"

#include <QByteArray>
#include <QString>
#include <QTcpSocket>

#include <memory>

// Makes the folder path (it must not exist) and a chain of depth folders below it,
// through descriptors, so deeper than a path could name; a file lies at the bottom.
bool makeFolderChain(const QString& path, int depth);

class CSecurityTestClient
{
public:
    enum { WaitMs = 5000 };

    bool connectTo(quint16 port);
    void send(const CIpcPacket& packet);
    void sendRaw(const QByteArray& frame);
    // Hands the bytes to the kernel (within the wait) and closes at once.
    void sendAndClose(const QByteArray& bytes);
    // The next packet within the time, or null.
    std::unique_ptr<CIpcPacket> receive(int timeoutMs = WaitMs);
    // True when the daemon closed the connection within the time.
    bool waitForDisconnect(int timeoutMs = WaitMs);

    // Versions, challenge and hello; true when the daemon is left ready for requests
    // (it never answers a hello, so a quiet time of settleMs stands for success).
    bool handshake(const QString& launchDir, int settleMs = 300);
    // One request and its result text; "<no answer>" when none came within the time.
    QString request(const CIpcPacket& packet, int timeoutMs = WaitMs);
    // Whether the connection is still open: a refusal of the hello, which may come after
    // the quiet time of handshake on a loaded machine, closes it.
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
};
