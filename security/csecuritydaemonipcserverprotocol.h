#pragma once

#include "cipcprotocol.h"
#include "cpeeraccess.h"

#include <QElapsedTimer>

#include <memory>

#include <sys/types.h>

class CPacketDaemonControl;
class CPacketExportLogs;
class CPacketFile;
class CPinnedPath;
class CPacketIpcSecurityHello;
class CPacketJournalMessageStatus;
class CPacketJournalOutputMessageStatus;
class CPacketRemoveDir;
class CPacketRemoveFile;
class CPacketSecurityProtectResponse;
class CPacketSetSetting;
class CPacketSync;

namespace Platform {
class ServiceControl;
}

// The daemon's end of one connection of the security protocol. It lives in the
// connection's thread (made there by CSecurityDaemonIpcServerProtocolFactory):
// versions cross, the client answers a challenge, says hello from the daemon's own
// application folder, and is then served request by request with the daemon's
// rights, within what the account the kernel names as the peer may touch
// (CPeerAccess). Requests 5 to 10 of every connection run one at a time, exports
// (11) one at a time beside them.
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

    // Writes the settings that requests 3 changed to disk. Any thread; the daemon
    // calls it when it stops, so that no change waits for a request 4 that never comes.
    static void syncSettings();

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
    void unexpected(int type);
    void disconnectClient();
    void sendResult(const QString& error);

    void setSetting(CPacketSetSetting* packet);
    void syncFile(CPacketSync* packet);
    QString writeFile(CPacketFile* packet);
    QString removeFile(CPacketRemoveFile* packet);
    QString removeDir(CPacketRemoveDir* packet);
    QString daemonControl(CPacketDaemonControl* packet);
    void journalMessageStatus(CPacketJournalMessageStatus* packet);
    void journalOutputMessageStatus(CPacketJournalOutputMessageStatus* packet);
    QString exportLogs(CPacketExportLogs* packet);
    QString holdPath(const QString& path, bool probe, CPinnedPath* pinned);
    QString unreachable(const QString& path, const QString& failure, int error);
    bool givePeer(int fileDescriptor, gid_t group) const;
    void logRefusal(const QString& refusal);
    // Checks the level, then the caller's refusal, opens the level's journal and runs the update; answers the client.
    void updateJournalStatus(int level, const QString& refusal, const QString& what, const QString& statement,
                             const QMap<QString, QString>& values);

    std::shared_ptr<Platform::ServiceControl> m_services;
    State m_state = StateConnected;
    QString m_clientName;
    QByteArray m_primaryKey;
    CPeerAccess m_peer;
    QElapsedTimer m_clock; // since the connection for the handshake limit, then since the last request
};
