/*
 * Owns the listening server of the transport daemon's IPC port. start builds the server with a
 * protocol factory and a level-count callback, both sharing one context, and listens on the
 * configured port; on failure it keeps the error text, logs it, reports it through the working
 * protocol when one is set, and drops the server. stop closes the server; when close fails, it
 * keeps the names of the still-running connections under the mutex. It then drops the server and
 * always emits finished.
 */
#include "ctransportipcserverworker.h"

#include "cabstractworkingprotocol.h"
#include "cipcprotocolserver.h"
#include "csettings.h"
#include "ctransportipcservercontext.h"
#include "ctransportipcserverprotocolfactory.h"
#include "globaldebug.h"

CTransportIpcServerWorker::CTransportIpcServerWorker(std::shared_ptr<CTransportIpcServerContext> context)
    : m_context(std::move(context))
{
}

CTransportIpcServerWorker::~CTransportIpcServerWorker() = default;

quint16 CTransportIpcServerWorker::port() const
{
    // Returns 0 both before start and after a failed start or a stop, since the server is dropped
    // in each case.
    return m_server && m_server->isListening() ? m_server->serverPort() : 0;
}

bool CTransportIpcServerWorker::start()
{
    m_server = std::make_unique<CIpcProtocolServer>();
    m_server->setProtocolFactory(std::make_unique<CTransportIpcServerProtocolFactory>(m_context));
    const std::shared_ptr<CTransportIpcServerContext> context = m_context;
    // The callback copies the context pointer and reads secrecyLevelCount on every call, so the
    // server sees the current count.
    m_server->setLevelCount([context] { return context->secrecyLevelCount.load(); });
    const int port = CSettings().intValue(QStringLiteral("Ports/transportIpc"), 18011, 1025, 65535);
    if (m_server->listen(quint16(port))) {
        m_errorText.clear();
        return true;
    }
    m_errorText = m_server->listenError(quint16(port));
    Global::debug(QStringLiteral("CTransportIpcServerWorker"),
                  QStringLiteral("Не удалось запустить локальный TCP сервер на %1 порту. %2").arg(port).arg(m_errorText));
    if (CAbstractWorkingProtocol* workingProtocol = m_context->workingProtocol)
        workingProtocol->write(CAbstractWorkingProtocol::Error, QString(),
                               QStringLiteral("Транспорту не удалось создать сервер на порту %1 для межпроцессного "
                                              "взаимодействия. %2.")
                                   .arg(port)
                                   .arg(m_errorText));
    m_server.reset();
    return false;
}

QStringList CTransportIpcServerWorker::runningConnections() const
{
    QMutexLocker lock(&m_mutex);
    return m_running;
}

// A server whose threads did not all end lets its workers delete themselves when
// they do; the daemon does not wait for that.
void CTransportIpcServerWorker::stop()
{
    // m_running is filled only when close fails; otherwise it keeps its earlier contents.
    if (m_server && !m_server->close()) {
        QMutexLocker lock(&m_mutex);
        m_running = m_server->runningConnections();
    }
    m_server.reset();
    emit finished();
}
