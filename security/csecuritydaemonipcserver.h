#pragma once

#include "cabstractdaemon.h"

#include <QByteArray>
#include <QObject>

#include <memory>

class CIpcProtocolServer;
class COrmixSingleAppServer;
class CSecurityDaemonState;

namespace Platform {
class ServiceControl;
}

// The daemon object of ormixGuard. start deletes old logs, opens the security IPC
// server on 127.0.0.1 ("Ports/securityDaemonIpc") and the single-start hub; stop
// closes both again. Lives in the main thread; stop may be called from any thread
// and then waits (at most 10 s) for the main thread to do the work.
class CSecurityDaemonIpcServer : public QObject, public CAbstractDaemon
{
    Q_OBJECT

public:
    enum ExitCode { IpcServerFailed = 1, SingleAppServerFailed = 64 };

    CSecurityDaemonIpcServer();
    // For tests: services stands in for the service manager.
    explicit CSecurityDaemonIpcServer(std::shared_ptr<Platform::ServiceControl> services);
    ~CSecurityDaemonIpcServer() override;

    int start() override;
    void stop() override;
    // The connection threads the stop could not end.
    QStringList runningThreads() const override;

    // Below this a client could have the daemon erase logs still being written.
    static const int MinLogRetentionDays = 7;

    // Deletes the log files of every level older than logRetentionDays of
    // "generalSettings.ini"; nothing when it gives none.
    static void deleteLogs();
    // The one reading of "autoDeleteLogs": the retention in days that a
    // "generalSettings.ini" of these bytes gives, never below MinLogRetentionDays; 0 for
    // none (missing, not a number, or not positive). stored, when given, gets the value
    // as the file holds it.
    static int logRetentionDays(const QByteArray& generalSettings, int* stored = nullptr);

    quint16 serverPort() const;
    // Clients whose connection the daemon is still serving.
    int connectionCount() const;

public slots:
    void internalStop();

private:
    Q_DISABLE_COPY(CSecurityDaemonIpcServer)

    // The secrecy levels of "secrecy.conf", read at the start: the connection shares.
    static int configuredLevelCount();

    // Made first and let go of last: the connections' threads use it, and one that does
    // not end within the stop keeps it alive.
    const std::shared_ptr<CSecurityDaemonState> m_state;
    std::unique_ptr<CIpcProtocolServer> m_server;
    std::unique_ptr<COrmixSingleAppServer> m_singleAppServer;
    bool m_stopped = false;
};
