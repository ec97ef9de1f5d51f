#pragma once

#include <QByteArray>
#include <QMutex>
#include <QPointer>
#include <QString>
#include <QThread>

class CAbstractChannelsState;
class CAbstractManagerOwner;
class CAbstractWorkingProtocol;
class CChannelPlugin;
class CChannelServer;
class CConnectionManager;
class CSpeedMeasure;
class CTransportPlugins;

// The thread in which one channel plug-in's server lives: run() makes the server,
// starts it and runs the event loop until the server reports finished(), then deletes
// the server. The thread may be started again after it has finished; every run makes
// a new server.
//
// Thread: the object lives in the daemon's main thread, where all its operations are
// called; only run() works in the new thread. The lock guards the server pointer: run()
// holds it while it makes, starts and deletes the server, and every operation here
// that reaches the server holds it around the call, so none meets a half-made or
// deleted server.
class CTransportServerThread : public QThread
{
    Q_OBJECT

public:
    // What each run hands the new server. All must outlive the thread.
    struct Context
    {
        CConnectionManager* manager = nullptr;
        CAbstractManagerOwner* owner = nullptr;
        CSpeedMeasure* speedMeasure = nullptr;
        CAbstractChannelsState* channelsState = nullptr;
        CAbstractWorkingProtocol* workingProtocol = nullptr;
    };

    // The server's connection events are re-emitted by the host with the plug-in's type.
    CTransportServerThread(CChannelPlugin* plugin, const Context& context, CTransportPlugins* host);
    ~CTransportServerThread() override;

    CChannelPlugin* plugin() const { return m_plugin; }
    int channelType() const { return m_type; }
    // The type's group row in the channels state; set before start().
    void setChannelStateId(int id) { m_channelStateId = id; }

    // Running, but the server is not made and started yet.
    bool isStarting() const;
    bool hasServer() const;

    // Asks the server to stop (or, without one, the loop to end). Does not wait.
    void stop();
    // Stops re-emitting events: the thread is left to end on its own.
    void detach();

    // The server's answers; false without a server.
    bool hasFreeChannel() const;
    bool isHardwareOn() const;
    // Sets answered when there was a server to ask.
    bool canCheckOnline(bool* answered) const;

    // Runs the server's connectToAbonent in its thread and waits until it has
    // returned; false when there is no server or its loop ended before the call ran.
    bool connectToAbonent(const QString& abonentName, const QByteArray& abonentData);
    // Queued into the server's thread; nothing without a server.
    void disconnectFromAbonent(const QString& abonentName, int connectionId);
    void keepAliveConnection(int connectionId);
    void settingsWasChanged();

protected:
    void run() override;

private slots:
    void onConnected(const QString& abonentName, int connectionId);
    void onNotConnected(const QString& abonentName);
    void onDisconnected(const QString& abonentName, int connectionId, bool wasUseful);

private:
    Q_DISABLE_COPY(CTransportServerThread)

    bool makeServer();
    bool ask(bool (CChannelServer::*question)() const, bool* answered = nullptr) const;

    CChannelServer* m_server = nullptr;
    CChannelPlugin* const m_plugin;
    const int m_type;
    const Context m_context;
    int m_channelStateId = 0;
    QPointer<CTransportPlugins> m_host;
    mutable QMutex m_mutex;
};
