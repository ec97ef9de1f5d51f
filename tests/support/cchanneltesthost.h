#pragma once

#include "ctestworklog.h"

#include <QObject>
#include <QSemaphore>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>

class CAbstractChannelsState;
class CAbstractProtocolFactory;
class CChannelPlugin;
class CChannelServer;

// A host of one channel plug-in, as the transport daemon drives it: a server thread
// that creates the server with the plug-in, gives it a new protocol factory, the
// channels state and the work log, starts it and runs its loop. The server's signals
// land, in order, in events() on the test's thread as "connected Name 1",
// "notConnected Name", "disconnected Name 1 useful".
//
// The host owns the channels state: the server, stopped at the latest by the
// destructor, reports into it to the end.
class CChannelTestHost : public QObject
{
public:
    using ProtocolFactoryMaker = std::function<CAbstractProtocolFactory*()>;

    // The plug-in must outlive the host.
    CChannelTestHost(CChannelPlugin* plugin, std::unique_ptr<CAbstractChannelsState> channelsState,
                     ProtocolFactoryMaker newProtocolFactory);
    ~CChannelTestHost() override;

    // Starts the server thread and returns once the server has started.
    void start();
    // Asks the server to stop, as the host does, and waits for its thread.
    bool stop(int timeout = 10000);

    CChannelServer* server() const { return m_server; }
    CTestWorkLog& workLog() { return m_workLog; }
    QStringList events() const { return m_events; }
    void clearEvents() { m_events.clear(); }

    // The host's blocking call.
    void connectToAbonent(const QString& name, const QByteArray& abonentsData);
    void disconnectFromAbonent(const QString& name, int connectionId);
    void keepAliveConnection(int connectionId);
    void settingsWasChanged();

protected:
    // The plug-in's group row in the channels state.
    int groupId() const { return m_groupId; }
    // The channels state given to the constructor, as the subclass made it.
    template <class ChannelsState>
    ChannelsState& channelsStateAs() const
    {
        return static_cast<ChannelsState&>(*m_channelsState);
    }

private:
    void runServer();

    CChannelPlugin* const m_plugin;
    const std::unique_ptr<CAbstractChannelsState> m_channelsState;
    const ProtocolFactoryMaker m_newProtocolFactory;
    CTestWorkLog m_workLog;
    QThread m_thread;
    QSemaphore m_started;
    CChannelServer* m_server = nullptr;
    int m_groupId = 0;
    QStringList m_events;
};
