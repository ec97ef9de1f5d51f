#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class CIpcProtocolServer;
class CTransportIpcServerContext;

// Owns the listening server of the transport daemon's IPC port.
//
// Thread: lives in the IPC thread; start and stop are called there.
class CTransportIpcServerWorker : public QObject
{
    Q_OBJECT

signals:
    // After stop; quits the IPC thread.
    void finished();

public:
    explicit CTransportIpcServerWorker(std::shared_ptr<CTransportIpcServerContext> context);
    ~CTransportIpcServerWorker() override;

    // The port listened on, 0 when not listening.
    quint16 port() const;
    // Empty after a successful start, else why listening failed.
    QString errorText() const { return m_errorText; }
    // From any thread, after stop: the connection threads it could not end.
    QStringList runningConnections() const;

public slots:
    // Listens on 127.0.0.1 at "Ports/transportIpc".
    bool start();
    // Closes the server, which stops every connection and waits for it, within its
    // stop time.
    void stop();

private:
    Q_DISABLE_COPY(CTransportIpcServerWorker)

    const std::shared_ptr<CTransportIpcServerContext> m_context;
    std::unique_ptr<CIpcProtocolServer> m_server;
    QString m_errorText;
    mutable QMutex m_mutex;
    QStringList m_running; // guarded by m_mutex
};
