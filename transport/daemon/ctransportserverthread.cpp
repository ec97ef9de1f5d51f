/*
 * Runs one channel plug-in's server in a thread of its own and carries the main thread's calls to
 * it. run() makes the server under the mutex through makeServer(), runs the event loop until the
 * server's finished() quits it, then deletes the server under the same mutex. Every call from the
 * main thread takes that mutex and either asks the server directly or posts a queued call into its
 * thread. The server's connection events come back queued into this object's thread and are
 * re-emitted through the host with the type, until detach() clears the host.
 */
#include "ctransportserverthread.h"

#include "cchannelplugin.h"
#include "cchannelserver.h"
#include "ctransportplugins.h"
#include "ctransportprotocolfactory.h"
#include "globaldebug.h"

#include <QSemaphore>

#include <memory>

namespace {

// Releases the waiting caller when the queued call has run or was dropped unrun with
// the server it was meant for.
class _CCallDone
{
public:
    // Shared through a shared_ptr by the queued lambda, so the semaphore is released once, when
    // the last owner goes.
    explicit _CCallDone(QSemaphore* done)
        : m_done(done)
    {
    }
    ~_CCallDone() { m_done->release(); }

private:
    Q_DISABLE_COPY(_CCallDone)

    QSemaphore* const m_done;
};

} // namespace

// The type is read once here, so the plug-in must be non-null.
CTransportServerThread::CTransportServerThread(CChannelPlugin* plugin, const Context& context,
                                               CTransportPlugins* host)
    : m_plugin(plugin)
    , m_type(plugin->type())
    , m_context(context)
    , m_host(host)
{
}

CTransportServerThread::~CTransportServerThread()
{
    Global::releaseDebugThread(this);
}

bool CTransportServerThread::isStarting() const
{
    QMutexLocker lock(&m_mutex);
    // Once stop() is requested the thread no longer counts as starting, even before its server
    // exists.
    return isRunning() && !m_server && !isInterruptionRequested();
}

bool CTransportServerThread::hasServer() const
{
    QMutexLocker lock(&m_mutex);
    return m_server != nullptr;
}

// A stop that comes before run() has made the server keeps it from being made.
void CTransportServerThread::stop()
{
    QMutexLocker lock(&m_mutex);
    // makeServer() checks this flag under the same lock, so a stop that wins the lock first leaves
    // run() to return without making a server.
    requestInterruption();
    if (m_server)
        m_server->stop();
    else
        quit();
}

void CTransportServerThread::detach()
{
    // Events already queued are still delivered to the slots, but each finds m_host null and emits
    // nothing.
    m_host.clear();
}

bool CTransportServerThread::hasFreeChannel() const
{
    return ask(&CChannelServer::hasFreeChannel);
}

bool CTransportServerThread::isHardwareOn() const
{
    return ask(&CChannelServer::isHardwareOn);
}

bool CTransportServerThread::canCheckOnline(bool* answered) const
{
    return ask(&CChannelServer::canCheckOnline, answered);
}

// For example, after run() has deleted the server, answered becomes false and the answer is false,
// whatever the question.
bool CTransportServerThread::ask(bool (CChannelServer::*question)() const, bool* answered) const
{
    QMutexLocker lock(&m_mutex);
    if (answered)
        *answered = m_server != nullptr;
    return m_server && (m_server->*question)();
}

// The call is posted under the lock, so the server cannot go before it is queued,
// and waited for without it, since run() takes the lock when its loop ends. A call
// still queued then is dropped with the server, which releases the wait.
bool CTransportServerThread::connectToAbonent(const QString& abonentName, const QByteArray& abonentData)
{
    QSemaphore done;
    bool ran = false;
    {
        QMutexLocker lock(&m_mutex);
        if (!m_server)
            return false;
        CChannelServer* server = m_server;
        // The local copy dies at the end of this block, so the semaphore is released only when the
        // queued lambda is destroyed: after it ran (ran is true) or when it was dropped unrun (ran
        // stays false).
        auto call = std::make_shared<_CCallDone>(&done);
        QMetaObject::invokeMethod(
            server,
            [server, call, &ran, abonentName, abonentData]() {
                server->connectToAbonent(abonentName, abonentData);
                ran = true;
            },
            Qt::QueuedConnection);
    }
    // Blocks the main thread until the lambda is gone.
    done.acquire();
    return ran;
}

void CTransportServerThread::disconnectFromAbonent(const QString& abonentName, int connectionId)
{
    QMutexLocker lock(&m_mutex);
    // Invoked by name, so the server must expose the method to the meta-object system with these
    // argument types; otherwise nothing is posted.
    if (m_server)
        QMetaObject::invokeMethod(m_server, "disconnectFromAbonent", Qt::QueuedConnection,
                                  Q_ARG(QString, abonentName), Q_ARG(int, connectionId));
}

void CTransportServerThread::keepAliveConnection(int connectionId)
{
    QMutexLocker lock(&m_mutex);
    if (m_server)
        QMetaObject::invokeMethod(m_server, "keepAliveConnection", Qt::QueuedConnection, Q_ARG(int, connectionId));
}

void CTransportServerThread::settingsWasChanged()
{
    QMutexLocker lock(&m_mutex);
    if (m_server)
        QMetaObject::invokeMethod(m_server, "settingsWasChanged", Qt::QueuedConnection);
}

void CTransportServerThread::run()
{
    // Without a server the thread ends at once and never enters its event loop.
    if (!makeServer())
        return;
    exec();
    QMutexLocker lock(&m_mutex);
    // Under the lock, so every caller sees either the live server or null; events still queued for
    // the server are dropped with it.
    delete m_server;
    m_server = nullptr;
}

bool CTransportServerThread::makeServer()
{
    QMutexLocker lock(&m_mutex);
    if (isInterruptionRequested())
        return false;
    // A null server is logged and run() returns, ending the thread.
    m_server = m_plugin->createServer();
    if (!m_server) {
        Global::debug(QStringLiteral("CTransportServerThread"),
                      QStringLiteral("Плагин каналов '%1' не создал сервер").arg(m_plugin->name()));
        return false;
    }
    m_server->setProtocolFactory(
        new CTransportProtocolFactory(m_context.manager, m_context.owner, m_context.speedMeasure));
    m_server->setChannelsState(m_context.channelsState);
    m_server->setWorkingProtocol(m_context.workingProtocol);
    m_server->setChannelStateId(m_channelStateId);
    // Direct, so finished() ends the loop from the server's own thread without a trip through the
    // event queue.
    connect(m_server, &CChannelServer::finished, this, &QThread::quit, Qt::DirectConnection);
    // Queued, so the slots and the host's signals run in the thread this object lives in, not the
    // server's.
    connect(m_server, &CChannelServer::connected, this, &CTransportServerThread::onConnected, Qt::QueuedConnection);
    connect(m_server, &CChannelServer::notConnected, this, &CTransportServerThread::onNotConnected,
            Qt::QueuedConnection);
    connect(m_server, &CChannelServer::disconnected, this, &CTransportServerThread::onDisconnected,
            Qt::QueuedConnection);
    // Started only after every connection is made, so no early event is lost.
    m_server->start();
    return true;
}

void CTransportServerThread::onConnected(const QString& abonentName, int connectionId)
{
    if (m_host)
        emit m_host->connected(abonentName, m_type, connectionId);
}

void CTransportServerThread::onNotConnected(const QString& abonentName)
{
    if (m_host)
        emit m_host->notConnected(abonentName, m_type);
}

void CTransportServerThread::onDisconnected(const QString& abonentName, int connectionId, bool wasUseful)
{
    if (m_host)
        emit m_host->disconnected(abonentName, m_type, connectionId, wasUseful);
}
