/*
 * Keeps accepted connections as raw descriptors rather than QTcpSocket objects: incomingConnection
 * queues each and emits newConnection, and the server takes the queue with takePendingDescriptors,
 * hands each descriptor to a connection thread or closes it.
 */
#include "ctcpserver.h"

#include "cipthread.h"

#include <QHostAddress>

#include <sys/socket.h>
#include <unistd.h>

CTcpServer::CTcpServer(QObject* parent)
    : QTcpServer(parent)
{
}

bool CTcpServer::listenWithFullQueue(const QHostAddress& address, quint16 port)
{
    if (!listen(address, port))
        return false;
    // Qt asks for a queue of 50; listening again only changes the queue's length.
    ::listen(int(socketDescriptor()), SOMAXCONN);
    return true;
}

void CTcpServer::closeDescriptor(qintptr socketDescriptor)
{
    ::close(int(socketDescriptor));
}

QList<qintptr> CTcpServer::takePendingDescriptors()
{
    QList<qintptr> descriptors;
    // The swap empties the queue, so each descriptor is taken once.
    descriptors.swap(m_pendingDescriptors);
    return descriptors;
}

void CTcpServer::incomingConnection(qintptr socketDescriptor)
{
    // Overriding without addPendingConnection leaves QTcpServer's own pending list empty.
    m_pendingDescriptors.append(socketDescriptor);
    emit newConnection();
}

QString CTcpServer::peerAddressOf(qintptr socketDescriptor)
{
    sockaddr_storage peer {};
    socklen_t size = sizeof(peer);
    // Fails once the peer has gone; the empty text then stands for the address.
    if (::getpeername(int(socketDescriptor), reinterpret_cast<sockaddr*>(&peer), &size) != 0)
        return QString();
    return CIpThread::addressText(QHostAddress(reinterpret_cast<const sockaddr*>(&peer)));
}
