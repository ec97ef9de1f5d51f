/*
 * Runs one channel plug-in's server on a thread of its own for a test. start() adds the plug-in's
 * group to the channels state, starts the thread, and blocks until runServer, run on that thread,
 * has created, wired and started the server. The server's signals are recorded into the events
 * list through lambdas whose context is the host, so they are queued to the host's thread. Calls
 * into the server are posted to its thread with invokeMethod. stop() asks the server to stop, and
 * the server's finished signal ends the thread's loop.
 */
#include "cchanneltesthost.h"

#include "cabstractchannelsstate.h"
#include "cabstractprotocolfactory.h"
#include "cchannelplugin.h"
#include "cchannelserver.h"

CChannelTestHost::CChannelTestHost(CChannelPlugin* plugin, std::unique_ptr<CAbstractChannelsState> channelsState,
                                   ProtocolFactoryMaker newProtocolFactory)
    : m_plugin(plugin)
    , m_channelsState(std::move(channelsState))
    , m_newProtocolFactory(std::move(newProtocolFactory))
{
    // A direct connection makes runServer run on the new thread itself, so the server it creates
    // belongs to that thread.
    connect(&m_thread, &QThread::started, &m_thread, [this] { runServer(); }, Qt::DirectConnection);
}

CChannelTestHost::~CChannelTestHost()
{
    stop();
}

void CChannelTestHost::start()
{
    m_groupId = m_channelsState->addChannel(m_plugin->type(), m_plugin->name(), QString());
    m_thread.start();
    // Waits for the release in runServer, so server() is set once start returns.
    m_started.acquire();
}

void CChannelTestHost::runServer()
{
    m_server = m_plugin->createServer();
    m_server->setProtocolFactory(m_newProtocolFactory());
    m_server->setChannelsState(m_channelsState.get());
    m_server->setWorkingProtocol(&m_workLog);
    m_server->setChannelStateId(m_groupId);
    // Direct, so quit runs in the server's thread as soon as it reports finished, and the thread's
    // loop then ends.
    connect(m_server, &CChannelServer::finished, &m_thread, &QThread::quit, Qt::DirectConnection);
    connect(m_server, &CChannelServer::connected, this,
            [this](const QString& name, int id) { m_events << QStringLiteral("connected %1 %2").arg(name).arg(id); });
    connect(m_server, &CChannelServer::notConnected, this,
            [this](const QString& name) { m_events << QStringLiteral("notConnected %1").arg(name); });
    connect(m_server, &CChannelServer::disconnected, this, [this](const QString& name, int id, bool useful) {
        m_events << QStringLiteral("disconnected %1 %2 %3").arg(name).arg(id).arg(useful ? "useful" : "useless");
    });
    m_server->start();
    // Released only after the server has started, so the test never talks to a server that is
    // still being set up.
    m_started.release();
    // The thread's loop runs from here; the server is deleted in this thread after it.
    connect(&m_thread, &QThread::finished, m_server, &QObject::deleteLater, Qt::DirectConnection);
}

bool CChannelTestHost::stop(int timeout)
{
    // Before start() or after the thread has ended this returns true without touching the server,
    // which is why the destructor can always call it.
    if (!m_thread.isRunning())
        return true;
    m_server->stop();
    return m_thread.wait(timeout);
}

void CChannelTestHost::connectToAbonent(const QString& name, const QByteArray& abonentsData)
{
    // The test's thread waits until the server's thread has run the call. Called from the server's
    // own thread, a blocking queued call would wait forever.
    QMetaObject::invokeMethod(m_server, [=] { m_server->connectToAbonent(name, abonentsData); }, Qt::BlockingQueuedConnection);
}

void CChannelTestHost::disconnectFromAbonent(const QString& name, int connectionId)
{
    // Queued without waiting: the test's thread goes on before the server acts, so the results
    // show up later in events().
    QMetaObject::invokeMethod(m_server, [=] { m_server->disconnectFromAbonent(name, connectionId); }, Qt::QueuedConnection);
}

void CChannelTestHost::keepAliveConnection(int connectionId)
{
    QMetaObject::invokeMethod(m_server, [=] { m_server->keepAliveConnection(connectionId); }, Qt::QueuedConnection);
}

void CChannelTestHost::settingsWasChanged()
{
    QMetaObject::invokeMethod(m_server, [=] { m_server->settingsWasChanged(); }, Qt::QueuedConnection);
}
