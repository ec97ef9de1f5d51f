#pragma once

#include <QString>
#include <QTcpServer>

#include <memory>
#include <vector>

class CIpcProtocolFactory;
class _CIpcProtocolServerWorker;

// Accepts local IPC connections on 127.0.0.1 and runs each in a thread of its own,
// with a protocol made by the factory in that thread and told the peer's account as
// the kernel names it at acceptance. Connections whose peer the kernel does not name,
// and those beyond "Details/ipcMaxConnections" in all or
// "Details/ipcMaxConnectionsPerUser" of one account, are closed at once. Lives in a thread with an
// event loop; everything but the signals' receivers runs there.
class CIpcProtocolServer : public QTcpServer
{
    Q_OBJECT

signals:
    // Emitted from the connection threads; queued to receivers in other threads.
    void connected(const QString& address, int port);
    void disconnected(const QString& address, int port);

public:
    explicit CIpcProtocolServer(QObject* parent = nullptr);
    ~CIpcProtocolServer() override;

    // Hand over before listening; the server owns the factory from then on.
    void setProtocolFactory(std::unique_ptr<CIpcProtocolFactory> factory);

    // Listens on the loopback address only; port 0 picks a free one.
    bool listen(quint16 port);

    // Connection threads now running.
    int connectionCount() const;
    bool isWorking(const QString& address, int port) const;

    // Stops listening and asks every connection to stop, waiting up to
    // "Details/ipcProtocolMaxStopTime" while the calling thread's events are
    // processed. A connection that does not end in time is logged, its socket is
    // aborted, and its thread is left to end on its own.
    void close();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    Q_DISABLE_COPY(CIpcProtocolServer)

    bool anyWorkerRunning() const;
    // Empty when the connection may be served, with the peer's account; else why not.
    QString admission(qintptr descriptor, uint* userId) const;

    std::shared_ptr<CIpcProtocolFactory> m_factory; // shared with the threads still running it
    std::vector<std::unique_ptr<_CIpcProtocolServerWorker>> m_workers;
    bool m_refusing = false; // the refusal was logged; quiet until one is served again
};
