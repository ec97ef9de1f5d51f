#pragma once

#include <QAbstractSocket>
#include <QObject>
#include <QString>

class QTcpServer;

// Keeps a listening server accepting while the process runs short of descriptors. Qt
// stops accepting at the first failure of an accept (no descriptor left, say) and never
// starts again by itself; here the server waits RetryMs and accepts again, for as long
// as it listens. The first failure of a run is logged; the run ends with the next
// accepted connection. A server keeps a connection only while descriptorsLeft().
//
// Thread: the server's; made as the server's child.
class CAcceptGuard : public QObject
{
    Q_OBJECT

public:
    static const int RetryMs = 100;
    // Left free by every connection kept: a thread's event loop takes some, the
    // requests of the connections served take a few each, and a process that cannot
    // have them for a new thread is ended by the system's libraries.
    static const int DescriptorReserve = 32;

    CAcceptGuard(QTcpServer* server, const QString& source);

    // Whether DescriptorReserve descriptors could still be opened.
    static bool descriptorsLeft();

private:
    Q_DISABLE_COPY(CAcceptGuard)

    void failed(QAbstractSocket::SocketError error);
    void retry();

    QTcpServer* const m_server;
    const QString m_source;
    bool m_failing = false;
};
