#pragma once

#include "cfairmutex.h"
#include "cipcserverprotocol.h"
#include "csecurityclient.h"
#include "cservicerequests.h"

#include <QElapsedTimer>

#include <memory>

class CSecurityDaemonState;

namespace Platform {
class ServiceControl;
}

// The daemon's end of one connection of the security protocol. It lives in the
// connection's thread (made there by CSecurityDaemonIpcServerProtocolFactory): the
// handshake of CIpcServerProtocol, then the client is served request by request with
// the daemon's rights, within what the account the kernel names as the peer may touch
// (CSecurityClient), each family of requests by its own class: settings
// (CSettingsRequests), files (CFileRequests), services (CServiceRequests), journal
// (CJournalRequests) and the logs archive (CLogsArchiveRequests). Requests 5 to 8 of
// every connection run one at a time (CSecurityDaemonState::commands), the file part of
// exports (11) one at a time beside them; journal statuses (9, 10) and the journal
// figures of an export hold neither turn, as another account's journal may be slow.
class CSecurityDaemonIpcServerProtocol : public CIpcServerProtocol
{
    Q_OBJECT

public:
    CSecurityDaemonIpcServerProtocol(std::shared_ptr<Platform::ServiceControl> services,
                                     std::shared_ptr<CSecurityDaemonState> state);
    ~CSecurityDaemonIpcServerProtocol() override;

protected:
    void processPacket(CIpcPacket* packet) override;
    std::unique_ptr<CIpcPacketsFactory> packetsFactory() const override;
    void clear() override;
    void onStop() override;

    QByteArray versionFrame() const override;
    QByteArray challengeFrame(const QByteArray& challenge) const override;
    // The account is the one the kernel named when the connection was accepted, never
    // what the hello says.
    bool admit() override;
    void onAccepted(const QString& launchFolder) override;

private:
    void tick();
    void onRequest(CIpcPacket* packet);
    // The result of a request in its turn of the commands.
    QString runCommand(CIpcPacket* packet, CFairMutex::Turn& turn);
    void unexpected(int type);
    void sendResult(const QString& error);

    CServiceRequests m_services;
    const std::shared_ptr<CSecurityDaemonState> m_state;
    CSecurityClient m_client;
    QElapsedTimer m_idle; // since the last request
};
