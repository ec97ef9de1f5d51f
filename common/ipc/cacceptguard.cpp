/*
 * Restarts accepting on a server that stopped after a failed accept. Each acceptError schedules a
 * retry RetryMs later and is logged only if it starts a run of failures. Any new connection ends
 * the run, so the next failure is logged again.
 */
#include "cacceptguard.h"

#include "globaldebug.h"
#include "systeminfo.h"

#include <QTcpServer>
#include <QTimer>

CAcceptGuard::CAcceptGuard(QTcpServer* server, const QString& source)
    : QObject(server)
    , m_server(server)
    , m_source(source)
{
    connect(server, &QTcpServer::acceptError, this, &CAcceptGuard::failed);
    connect(server, &QTcpServer::newConnection, this, [this] { m_failing = false; });
}

bool CAcceptGuard::descriptorsLeft()
{
    return Platform::descriptorsAvailable(DescriptorReserve);
}

void CAcceptGuard::failed(QAbstractSocket::SocketError error)
{
    if (!m_failing)
        Global::debug(m_source, QStringLiteral("Не удалось принять соединение (%1): %2. Прием соединений возобновится через %3 мс")
                                    .arg(error)
                                    .arg(m_server->errorString())
                                    .arg(RetryMs));
    m_failing = true;
    // Every failure schedules its own retry. retry resumes only while the server still listens, so
    // a server closed meanwhile is left closed.
    QTimer::singleShot(RetryMs, this, &CAcceptGuard::retry);
}

void CAcceptGuard::retry()
{
    if (m_server->isListening())
        m_server->resumeAccepting();
}
