/*
 * Opens ormixClient's IPC link to the transport daemon. connect dials the port, and if the port
 * refuses while the transport's single-instance lock is held, it redials every RetryInterval ms
 * for up to StartWait. open then does the handshake with the client name and the program's folder.
 * send queues a packet and waits up to Timeout for it to flush.
 */
#include "cclientsession.h"

#include "csettings.h"
#include "csingleapplicationhelper.h"
#include "daemon.h"
#include "globalpaths.h"

#include <QElapsedTimer>
#include <QTextStream>
#include <QThread>

#include <atomic>

namespace {

const QString ClientName = QStringLiteral("ormixClient");
const int RetryInterval = 200;

// The relay holds its lock from the first moment and listens only once its queues are
// loaded: meanwhile its port refuses.
bool relayStarting()
{
    return CSingleApplicationHelper::isHeld(daemonServiceName(AppTypeTransport));
}

void sayWaiting()
{
    // Static and atomic, so the waiting notice prints at most once per process, however many
    // sessions connect.
    static std::atomic<bool> said { false };
    if (said.exchange(true))
        return;
    QTextStream err(stderr);
    err.setCodec("UTF-8");
    err << "ormixClient: "
        << QStringLiteral("Транспорт запускается: ждем, пока он откроет порт IPC (до %1 с)").arg(CClientSession::StartWait / 1000)
        << '\n';
}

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
    // A port of 0 means none was given, so the settings are read again on each connect.
    const quint16 port = quint16(m_port != 0 ? m_port : settingsPort());
    CTransportIpcClient::Result result = m_client.connectToDaemon(port, Timeout);
    // Only a refused port with the lock held is worth waiting for; any other result, or no lock,
    // returns at once.
    if (result != CTransportIpcClient::NotReachable || !relayStarting())
        return result;
    sayWaiting();
    QElapsedTimer waited;
    waited.start();
    // The lock is checked on every round, so a transport that quits while starting ends the wait
    // early.
    while (result == CTransportIpcClient::NotReachable && waited.elapsed() < StartWait && relayStarting()) {
        QThread::msleep(RetryInterval);
        result = m_client.connectToDaemon(port, Timeout);
    }
    return result;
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
