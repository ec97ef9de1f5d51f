#pragma once

#include "cipcprotocol.h"
#include "csecurityclient.h"
#include "cservicerequests.h"

#include <QElapsedTimer>

#include <memory>

class CPacketSecurityProtectResponse;
class CPacketIpcSecurityHello;

namespace Platform {
class ServiceControl;
}

// The daemon's end of one connection of the security protocol. It lives in the
// connection's thread (made there by CSecurityDaemonIpcServerProtocolFactory):
// versions cross, the client answers a challenge, says hello from the daemon's own
// application folder, and is then served request by request with the daemon's
// rights, within what the account the kernel names as the peer may touch
// (CSecurityClient), each family of requests by its own class: settings
// (CSettingsRequests), files (CFileRequests), services (CServiceRequests), journal
// (CJournalRequests) and the logs archive (CLogsArchiveRequests). Requests 5 to 10 of
// every connection run one at a time, exports (11) one at a time beside them.
class CSecurityDaemonIpcServerProtocol : public CIpcProtocol
{
    Q_OBJECT

public:
    // The connection state; the numbers are those the log lines show.
    enum State {
        StateConnected = 0,
        StateVersionSent = 1,
        StateChallengeSent = 3,
        StateKeysExchanged = 4,
        StateReady = 5
    };

    explicit CSecurityDaemonIpcServerProtocol(std::shared_ptr<Platform::ServiceControl> services);
    ~CSecurityDaemonIpcServerProtocol() override;

protected:
    void processPacket(CIpcPacket* packet) override;
    std::unique_ptr<CIpcPacketsFactory> packetsFactory() const override;
    void clear() override;
    void onStop() override;

private:
    void tick();
    void sendVersion();
    void onVersion(qint32 version);
    void onProtectResponse(CPacketSecurityProtectResponse* packet);
    void onHello(CPacketIpcSecurityHello* packet);
    bool identifyPeer();
    void onRequest(CIpcPacket* packet);
    // The result of a request under the commands mutex.
    QString runCommand(CIpcPacket* packet);
    void unexpected(int type);
    void disconnectClient();
    void sendResult(const QString& error);

    CServiceRequests m_services;
    State m_state = StateConnected;
    QString m_clientName;
    QByteArray m_primaryKey;
    CSecurityClient m_client;
    QElapsedTimer m_clock; // since the connection for the handshake limit, then since the last request
};
