#pragma once

#include <QList>
#include <QTcpServer>

// A listening socket that only collects the descriptors of accepted connections;
// the IP channel server hands each to a connection thread of its own.
//
// Thread: lives in the IP channel server's thread.
class CTcpServer : public QTcpServer
{
    Q_OBJECT

public:
    explicit CTcpServer(QObject* parent = nullptr);

    // QTcpServer::listen with room for as many connections not yet accepted as the
    // system allows: a flood of connections then does not crowd an abonent's call out
    // of the queue before the server has refused the flood's.
    bool listenWithFullQueue(const QHostAddress& address, quint16 port);
    // Takes the descriptors accepted since the last call, oldest first.
    QList<qintptr> takePendingDescriptors();
    // Closes an accepted descriptor that no connection thread takes.
    static void closeDescriptor(qintptr socketDescriptor);
    // The peer's address of an accepted descriptor, as CIpThread::addressText gives it;
    // empty when the peer has gone.
    static QString peerAddressOf(qintptr socketDescriptor);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    Q_DISABLE_COPY(CTcpServer)

    QList<qintptr> m_pendingDescriptors;
};
