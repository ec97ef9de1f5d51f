#pragma once

#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <vector>

class CIpcProtocolFactory;
class _CIpcProtocolServerWorker;

// Accepts local IPC connections on 127.0.0.1 and runs each in a thread of its own,
// with a protocol made by the factory in that thread and told the peer's account as
// the kernel names it at acceptance. Each connection thread is bound to a CThreadStop
// of its own (CThreadStop::current() there), which close() requests: the protocol's
// blocking work checks it and holds interruptions on it, so that it gives up at once. Connections whose peer the kernel does not name,
// and those beyond "Details/ipcMaxConnections" in all,
// "Details/ipcMaxConnectionsPerUser" of one account, or their share, are closed at once:
// root and each configured secrecy level (the highest its account may write) are each kept
// an equal part of half the total, which accounts of another level cannot take. Lives in a thread with an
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
    // Closes; a thread that still runs then deletes its own worker when it ends.
    ~CIpcProtocolServer() override;

    // The number of secrecy levels the station is configured with, asked at each
    // connection; every level of the kind until set.
    void setLevelCount(std::function<int()> count);
    // Hand over before listening; the server owns the factory from then on.
    void setProtocolFactory(std::unique_ptr<CIpcProtocolFactory> factory);

    // Listens on the loopback address only; port 0 picks a free one.
    bool listen(quint16 port);
    // After a failed listen on the port: the socket's error and, when the kernel names
    // one, the account that holds the port.
    QString listenError(quint16 port) const;

    // Connection threads now running.
    int connectionCount() const;
    bool isWorking(const QString& address, int port) const;

    // Stops listening, requests every connection's stop and waits for the threads up
    // to "Details/ipcProtocolMaxStopTime" while the calling thread's events are
    // processed. True when every thread has ended. Otherwise each one still running
    // is logged and its socket aborted: the caller must not free what those threads
    // use (a daemon ends its process at once, see runningConnections).
    bool close();
    // One line per connection thread still running, naming its peer and account.
    QStringList runningConnections() const;
    // "Details/ipcProtocolMaxStopTime", read once per process.
    static int maxStopTime();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    Q_DISABLE_COPY(CIpcProtocolServer)

    bool anyWorkerRunning() const;
    void giveUp(int limit);
    // Empty when the connection may be served, with the peer's account; else why not.
    QString admission(qintptr descriptor, uint* userId, int* share) const;

    std::shared_ptr<CIpcProtocolFactory> m_factory; // shared with the threads still running it
    std::vector<std::unique_ptr<_CIpcProtocolServerWorker>> m_workers;
    std::function<int()> m_levelCount;
    bool m_refusing = false; // the refusal was logged; quiet until one is served again
};
