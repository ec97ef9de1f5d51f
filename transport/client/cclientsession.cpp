/*
 * Opens a session in two steps, connecting to the port from settings and then handshaking, and
 * returns the first result that is not Ok. send queues a packet and waits up to Timeout for it to
 * be written.
 */
#include "cclientsession.h"

#include "csettings.h"
#include "globalpaths.h"

CTransportIpcClient::Result CClientSession::open()
{
    const int port = CSettings().intValue(QStringLiteral("Ports/transportIpc"), 18011, 1025, 65535);
    const CTransportIpcClient::Result result = m_client.connectToDaemon(quint16(port), Timeout);
    if (result != CTransportIpcClient::Ok)
        return result;
    return m_client.handshake(QStringLiteral("ormixClient"), Global::applicationDir().absolutePath(), Timeout);
}

bool CClientSession::send(const CIpcPacket& packet)
{
    m_client.send(packet);
    return m_client.flush(Timeout);
}

void CClientSession::close()
{
    m_client.disconnectFromDaemon();
}
