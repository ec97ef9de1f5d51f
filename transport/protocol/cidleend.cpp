/*
 * Ends an idle connection using two "nothing to send" flags and one timer. The timer starts when
 * the second flag is set: announceNothingToSend() sets this side's flag, and onNothingToSend()
 * sets the peer's. checkIdle() ends the connection once the timer passes its limit. On a kept
 * connection, the same timer first measures this side's wait before announcing, and is invalidated
 * before it restarts as the idle timer. reset() clears everything for a new connection.
 */
#include "cidleend.h"

#include "cabstractprotocol.h"
#include "cpacketnothingtosend.h"
#include "ctransferhost.h"
#include "ctransportprotocol.h"

CIdleEnd::CIdleEnd(CAbstractProtocol& protocol, CTransferHost& host)
    : m_protocol(protocol)
    , m_host(host)
{
}

void CIdleEnd::setLimits(int nothingToSendTimeout, int keepAliveTimeout)
{
    m_nothingToSendTimeout = nothingToSendTimeout;
    m_keepAliveTimeout = keepAliveTimeout;
}

void CIdleEnd::reset()
{
    m_nothingToSend = false;
    m_peerNothingToSend = false;
    m_idleEnd = false;
    m_idleTimer.invalidate();
}

void CIdleEnd::onNothingToSend()
{
    CTransferHost::log(QStringLiteral("Получен пакет что собеседнику нечего отправлять нам"));
    // A repeated packet does not restart the timer.
    if (m_peerNothingToSend)
        return;
    m_peerNothingToSend = true;
    if (m_nothingToSend)
        m_idleTimer.start();
}

void CIdleEnd::ownWorkFound()
{
    m_nothingToSend = false;
}

void CIdleEnd::peerWorkFound()
{
    m_peerNothingToSend = false;
}

bool CIdleEnd::announceNothingToSend()
{
    // Announces only once; later calls return false until ownWorkFound() clears the flag.
    if (m_nothingToSend)
        return false;
    if (m_protocol.keepConnection()) {
        // A keep time of 0 takes the keep-alive time, which is also in seconds.
        if (m_protocol.keepConnectionTimeout() == 0)
            m_protocol.setKeepConnectionTimeout(m_keepAliveTimeout);
        if (!m_idleTimer.isValid()) {
            CTransferHost::log(QStringLiteral("Нечего отправлять, но установлен флаг удержания соединения. Ждем %1 сек.").arg(m_protocol.keepConnectionTimeout()));
            m_idleTimer.start();
            return true;
        }
        // Still waiting. For example, with a keep time of 30 s, calls before 30 000 ms have passed
        // return false.
        if (!m_idleTimer.hasExpired(qint64(m_protocol.keepConnectionTimeout()) * 1000))
            return false;
        CTransferHost::log(QStringLiteral("Нечего отправлять, установлен флаг удержания соединения, истек таймер ожидания, уведомляем собеседника что нам нечего отправлять"));
        m_idleTimer.invalidate();
    }
    CTransferHost::log(QStringLiteral("Нечего отправлять, уведомляем об этом собеседника"));
    m_host.writePacket(CPacketNothingToSend());
    m_nothingToSend = true;
    if (m_peerNothingToSend)
        m_idleTimer.start();
    return true;
}

void CIdleEnd::checkIdle()
{
    if (!m_nothingToSend || !m_peerNothingToSend || !m_idleTimer.isValid())
        return;
    // The keep-alive limit is in seconds and turned into ms (60 gives 60 000); the plain limit is
    // already in ms.
    const qint64 limit = m_protocol.keepConnection() ? qint64(m_keepAliveTimeout) * 1000 : m_nothingToSendTimeout;
    if (!m_idleTimer.hasExpired(limit))
        return;
    // Set before endConnection(), so ended() tells this end apart from others.
    m_idleEnd = true;
    m_host.endConnection(CTransportProtocol::ReasonIdle, m_protocol.keepConnection()
                             ? QStringLiteral("Нечего отправлять и принимать. Таймаут удержания соединения истек. Разъединение.")
                             : QStringLiteral("Нечего отправлять и принимать. Разъединение."));
}
