#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class CAbstractWorkingProtocol;
class CTransportIpcServerContext;
class CTransportIpcServerWorker;
class QThread;

// The transport daemon's server for the operator's client programs: TCP on
// 127.0.0.1 at "Ports/transportIpc", one thread per client, the listening server in
// an IPC thread of its own. Each client's accepted notice becomes one of the signals
// below, emitted in the client's thread (so queued to receivers in the main thread,
// in the order the client sent them); the engine's announcements reach the clients
// through the notification proxy.
//
// Thread: lives in the daemon's main thread; every operation is called there.
class CTransportIpcServer : public QObject
{
    Q_OBJECT

signals:
    void newAbonentsFile();
    void secrecyFileChanged();
    void channelSettingsChanged();
    void channelEnableSettingsChanged();
    void stopTransport();
    // An output message folder, canonical, checked to lie in a served level.
    void newMessageFromUi(int messageDirType, const QString& messageDirPath);
    // clientLevels: the levels the client's account may write (Global::writableLevels),
    // for the engine to check against the message's; what it logs of a message it does
    // not know goes to the highest of them, as the client's connection logs.
    void transmitInfoChanged(const QString& messageId, int clientLevels);
    void generalSettingsChanged();
    void notification();
    // A task file in "tasks/toTransport" of a served level, canonical.
    void newTask(const QString& filePath);
    // messageDirType is a MessageDirType; clientLevels as for transmitInfoChanged.
    void messageDeleted(int messageDirType, const QString& messageId, int clientLevels);
    void autoDeleteSettingsChanged();
    // connectionId: the client's, as in acceptedConnections(); clientLevels as for
    // transmitInfoChanged.
    void autoDeletionResponse(quint64 connectionId, const QString& messageId, bool canDelete, int clientLevels);

public:
    explicit CTransportIpcServer(QObject* parent = nullptr);
    // Stops the server and deletes the notification proxy.
    ~CTransportIpcServer() override;

    // Starts the IPC thread and listens; false when the port cannot be had.
    bool start();
    // Closes the server and waits for the IPC thread: "Details/ipcServerThreadStopTimeout"
    // on top of the connections' own stop time.
    void stop();
    // After stop: the IPC thread and its connection threads still running.
    QStringList runningThreads() const;

    // The port listened on, 0 when not listening.
    quint16 port() const;
    // Connections running, accepted or not.
    int connectionCount() const;
    // The clients that finished their hello and whose account may write the level, by
    // connection id: those that hear what the engine announces of its messages.
    QSet<quint64> acceptedConnections(int level) const;

    // Levels 0..count-1 are the daemon's; paths from clients must lie in them.
    void setSecrecyLevelCount(int count);
    // How a client's hello or table request asks the channel state to send its
    // table (under the table's own lock); without it no table is sent.
    void setChannelsTableRequest(std::function<void()> request);
    // Where a port that cannot be listened on is told to the operator; set before
    // the start, it must outlive the server's start.
    void setWorkingProtocol(CAbstractWorkingProtocol* workingProtocol);

private:
    Q_DISABLE_COPY(CTransportIpcServer)

    const std::shared_ptr<CTransportIpcServerContext> m_context;
    std::unique_ptr<QThread> m_thread;
    std::unique_ptr<CTransportIpcServerWorker> m_worker;
    quint16 m_port = 0;
};
