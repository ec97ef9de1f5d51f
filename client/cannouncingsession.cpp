/*
 * Runs the daemon connection on its own thread and meets the caller once through a mutex-guarded
 * hand-over. run() opens the session and, when that succeeds, blocks in waitForNotice() until
 * announce() or the destructor hands over a notice or null. Both of those then wait() for run() to
 * end, and announce() returns m_result.
 */
#include "cannouncingsession.h"

#include "cclientsession.h"

#include <QMutexLocker>

CAnnouncingSession::~CAnnouncingSession()
{
    handOver(nullptr);
    wait();
}

CTransportIpcClient::Result CAnnouncingSession::announce(const CIpcPacket& notice)
{
    handOver(&notice);
    wait();
    return m_result;
}

void CAnnouncingSession::run()
{
    CClientSession session;
    CTransportIpcClient::Result result = session.open();
    // When opening fails, the thread does not wait for a notice and ends with the open result.
    const CIpcPacket* notice = result == CTransportIpcClient::Ok ? waitForNotice() : nullptr;
    if (notice && !session.send(*notice))
        result = CTransportIpcClient::NotReachable;
    session.close();
    m_result = result;
}

void CAnnouncingSession::handOver(const CIpcPacket* notice)
{
    QMutexLocker lock(&m_mutex);
    // Only the first hand-over counts, so the destructor's null after announce() changes nothing.
    if (m_given)
        return;
    m_notice = notice;
    m_given = true;
    m_handed.wakeAll();
}

const CIpcPacket* CAnnouncingSession::waitForNotice()
{
    QMutexLocker lock(&m_mutex);
    while (!m_given)
        m_handed.wait(&m_mutex);
    return m_notice;
}
