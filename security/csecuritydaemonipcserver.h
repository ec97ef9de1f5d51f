#pragma once

#include "cabstractdaemon.h"

#include <QByteArray>
#include <QObject>

#include <memory>

class CIpcProtocolServer;
class COrmixSingleAppServer;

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

    // Deletes the log files of every level older than "autoDeleteLogs" days
    // ("generalSettings.ini"); nothing when the value is missing or not positive.
    static void deleteLogs();
    // The retention that a "generalSettings.ini" of these bytes gives deleteLogs: days,
    // 0 or less for none.
    static int logRetentionDays(const QByteArray& generalSettings);

    quint16 serverPort() const;
    // Clients whose connection the daemon is still serving.
    int connectionCount() const;

public slots:
    void internalStop();

private:
    Q_DISABLE_COPY(CSecurityDaemonIpcServer)

    std::unique_ptr<CIpcProtocolServer> m_server;
    std::unique_ptr<COrmixSingleAppServer> m_singleAppServer;
    bool m_stopped = false;
};
