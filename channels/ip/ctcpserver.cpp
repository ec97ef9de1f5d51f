#include "ctcpserver.h"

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
