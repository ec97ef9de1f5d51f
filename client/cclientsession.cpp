#include "cclientsession.h"

#include "csettings.h"
#include "globalpaths.h"

namespace {

const QString ClientName = QStringLiteral("ormixClient");

QString startFolder()
{
    return Global::applicationDir().absolutePath();
}

} // namespace

CClientSession::CClientSession(int port)
    : m_port(port)
{
}

int CClientSession::settingsPort()
{
    return CSettings().intValue(QStringLiteral("Ports/transportIpc"), 18011, 1025, 65535);
}

CTransportIpcClient::Result CClientSession::open()
{
    const CTransportIpcClient::Result result = connect();
    return result == CTransportIpcClient::Ok ? m_client.handshake(ClientName, startFolder(), Timeout) : result;
}

CTransportIpcClient::Result CClientSession::connect()
{
    return m_client.connectToDaemon(quint16(m_port != 0 ? m_port : settingsPort()), Timeout);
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
