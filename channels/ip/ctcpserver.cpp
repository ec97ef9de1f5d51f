#include "ctcpserver.h"

#include "cipthread.h"

#include <QHostAddress>

#include <sys/socket.h>

CTcpServer::CTcpServer(QObject* parent)
    : QTcpServer(parent)
{
}

QList<qintptr> CTcpServer::takePendingDescriptors()
{
    QList<qintptr> descriptors;
    descriptors.swap(m_pendingDescriptors);
    return descriptors;
}

void CTcpServer::incomingConnection(qintptr socketDescriptor)
{
    m_pendingDescriptors.append(socketDescriptor);
    emit newConnection();
}

QString CTcpServer::peerAddressOf(qintptr socketDescriptor)
{
    sockaddr_storage peer {};
    socklen_t size = sizeof(peer);
    if (::getpeername(int(socketDescriptor), reinterpret_cast<sockaddr*>(&peer), &size) != 0)
        return QString();
    return CIpThread::addressText(QHostAddress(reinterpret_cast<const sockaddr*>(&peer)));
}
