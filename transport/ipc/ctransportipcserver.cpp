/*
 * Owns the IPC thread and the worker that lives in it, and shares state with the connections
 * through a context held by pointer. start moves the worker into the thread and runs the worker's
 * start there while the caller waits. stop asks the worker to stop and waits a bounded time. The
 * destructor then detaches the context, so connection threads still running stop reaching this
 * object.
 */
#include "ctransportipcserver.h"

#include "_ctransportipcproxy.h"
#include "cipcprotocolserver.h"
#include "csettings.h"
#include "ctransportipcservercontext.h"
#include "ctransportipcserverworker.h"
#include "globaldebug.h"

#include <QElapsedTimer>
#include <QThread>

namespace {

const int PollInterval = 50;

} // namespace

CTransportIpcServer::CTransportIpcServer(QObject* parent)
    : QObject(parent)
    , m_context(std::make_shared<CTransportIpcServerContext>(this))
    , m_thread(std::make_unique<QThread>())
    , m_worker(std::make_unique<CTransportIpcServerWorker>(m_context))
{
    m_thread->setObjectName(QStringLiteral("ipc"));
    // With a direct connection, quit is called in the worker's thread as soon as it finishes. It
    // does not wait for the main thread's event loop to deliver it.
    connect(m_worker.get(), &CTransportIpcServerWorker::finished, m_thread.get(), &QThread::quit,
            Qt::DirectConnection);
}

// The IPC thread always ends: closing the listening server gives up on a stuck
// connection after a bounded time, so the last wait is bounded too (a daemon whose
// IPC thread did not end does not come here: it ends its process at once).
CTransportIpcServer::~CTransportIpcServer()
{
    stop();
    m_context->detach();
    m_thread->wait();
    m_worker.reset();
    _CTransportIpcProxy::deleteInstance();
}

bool CTransportIpcServer::start()
{
    // Read at each start, so a changed setting takes effect at the server's next start.
    m_context->helloTimeout =
        CSettings().intValue(QStringLiteral("Details/transportIpcHelloTimeout"), 10000, 100, 600000);
    // After a stop and a new start, the worker is already in the thread, and the move is skipped.
    if (m_worker->thread() != m_thread.get())
        m_worker->moveToThread(m_thread.get());
    m_thread->start(QThread::currentThread()->priority());
    bool started = false;
    quint16 port = 0;
    CTransportIpcServerWorker* worker = m_worker.get();
    // A blocking call, so the worker's start runs in the IPC thread while this thread waits. The
    // lambda can therefore take started and port by reference.
    QMetaObject::invokeMethod(
        worker,
        [worker, &started, &port]() {
            started = worker->start();
            port = worker->port();
        },
        Qt::BlockingQueuedConnection);
    m_port = port;
    return started;
}

void CTransportIpcServer::stop()
{
    if (!m_thread->isRunning())
        return;
    QMetaObject::invokeMethod(m_worker.get(), &CTransportIpcServerWorker::stop, Qt::QueuedConnection);
    const int timeout = CSettings().intValue(QStringLiteral("Details/ipcServerThreadStopTimeout"), 500, 100, 10000)
        + CIpcProtocolServer::maxStopTime();
    QElapsedTimer clock;
    clock.start();
    // Polls every 50 ms. After the settings' time plus the connections' maximum stop time, it logs
    // and returns with the thread still running, which runningThreads then reports.
    while (!m_thread->wait(PollInterval)) {
        if (clock.elapsed() > timeout) {
            Global::debug(QStringLiteral("CTransportIpcServer"),
                          QStringLiteral("Не удалось вовремя остановить поток IPC (%1 мс)").arg(timeout));
            return;
        }
    }
}

QStringList CTransportIpcServer::runningThreads() const
{
    QStringList running = m_worker->runningConnections();
    if (m_thread->isRunning())
        running.prepend(QStringLiteral("поток IPC"));
    return running;
}

quint16 CTransportIpcServer::port() const
{
    // Gives the port only while the thread runs, so it reads 0 after a completed stop.
    return m_thread->isRunning() ? m_port : 0;
}

int CTransportIpcServer::connectionCount() const
{
    return m_context->connectionCount;
}

QSet<quint64> CTransportIpcServer::acceptedConnections(int level) const
{
    return m_context->accepted(level);
}

void CTransportIpcServer::setSecrecyLevelCount(int count)
{
    m_context->secrecyLevelCount = count;
}

void CTransportIpcServer::setWorkingProtocol(CAbstractWorkingProtocol* workingProtocol)
{
    m_context->workingProtocol = workingProtocol;
}

void CTransportIpcServer::setChannelsTableRequest(std::function<void()> request)
{
    m_context->setChannelsTableRequest(std::move(request));
}
