#include "ctransportprotocol.h"

#include "cabstractmanagerowner.h"
#include "cdaemonlocker.h"
#include "cpacketnothingtosend.h"
#include "cpackettask.h"
#include "cpackettaskconfirmation.h"
#include "ctask.h"

// The sending direction: offers this daemon's work for the peer and carries it over.

void CTransportProtocol::resetOutgoing()
{
    m_outgoingState = OutgoingIdle;
    m_checkTimer.invalidate();
    m_outgoingTask.clear();
}

void CTransportProtocol::stopOutgoing()
{
    m_outgoingTask.clear();
}

bool CTransportProtocol::handleOutgoingPacket(const CPacket& packet)
{
    switch (packet.type()) {
    case CPacketTaskConfirmation::Type:
        if (m_outgoingState != OutgoingTaskSent)
            return false;
        onTaskConfirmation();
        return true;
    default:
        return false;
    }
}

// The peer's receiving side failed: what was being sent stays queued and is offered again.
void CTransportProtocol::outgoingFailedAtPeer()
{
    m_outgoingState = OutgoingIdle;
    m_outgoingTask.clear();
    m_answerTimer.invalidate();
}

bool CTransportProtocol::isOutgoingWaitingForPeer() const
{
    return m_outgoingState == OutgoingTaskSent;
}

void CTransportProtocol::sendingStep()
{
    if (m_outgoingState == OutgoingIdle) {
        offerWork();
    } else if (m_outgoingState == OutgoingNothing && m_checkTimer.hasExpired(m_limits.recheckInterval)) {
        m_outgoingState = OutgoingIdle;
        if (keepConnection())
            m_skippedMessages.clear();
    }
}

// Messages are skipped on this connection until the protocol offers them.
void CTransportProtocol::offerWork()
{
    const CConnectionManager::TransmitDataPtr unit = m_manager->dataForAbonent(remoteAbonentFilteredName(), m_skippedMessages);
    if (!unit) {
        m_outgoingState = OutgoingNothing;
        announceNothingToSend();
    } else if (unit->dataType == CConnectionManager::TransmitData::Task) {
        sendTask(unit);
    } else {
        const QString id = unit.staticCast<CConnectionManager::TransmitMessage>()->message.messageId;
        log(QStringLiteral("Сообщение с id '%1' этим соединением не передается, пропускаем").arg(id));
        m_skippedMessages << id;
    }
}

void CTransportProtocol::announceNothingToSend()
{
    if (m_nothingToSend)
        return;
    if (keepConnection()) {
        if (keepConnectionTimeout() == 0)
            setKeepConnectionTimeout(m_limits.keepAliveTimeout);
        if (!m_idleTimer.isValid()) {
            log(QStringLiteral("Нечего отправлять, но установлен флаг удержания соединения. Ждем %1 сек.").arg(keepConnectionTimeout()));
            m_idleTimer.start();
            m_checkTimer.start();
            return;
        }
        if (!m_idleTimer.hasExpired(qint64(keepConnectionTimeout()) * 1000))
            return;
        log(QStringLiteral("Нечего отправлять, установлен флаг удержания соединения, истек таймер ожидания, уведомляем собеседника что нам нечего отправлять"));
        m_idleTimer.invalidate();
    }
    log(QStringLiteral("Нечего отправлять, уведомляем об этом собеседника"));
    write(CPacketNothingToSend());
    m_checkTimer.start();
    m_nothingToSend = true;
    if (m_peerNothingToSend)
        m_idleTimer.start();
}

void CTransportProtocol::sendTask(const CConnectionManager::TransmitDataPtr& unit)
{
    m_nothingToSend = false;
    m_outgoingTask = unit;
    const auto& task = *unit.staticCast<CConnectionManager::TransmitTask>();
    CPacketTask packet;
    int type = 0;
    {
        // A deletion task is shared by its receivers and trimmed under the mutex.
        CDaemonLocker lock(m_owner->mutex());
        type = task.task->type();
        packet.task = task.task->toByteArray();
    }
    const QString kind = type == CTask::MessageStatus ? QStringLiteral(" - изменение статуса сообщения")
        : type == CTask::OutputMessageDeleted        ? QStringLiteral(" - удалено исходящее сообщение")
                                                      : QString();
    const QString text = QStringLiteral("Найдена задача '%1' для отправки типа '%2'%3").arg(task.taskFilePath).arg(type).arg(kind);
    log(text);
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogPlain, text);
    write(packet);
    m_outgoingState = OutgoingTaskSent;
    m_answerTimer.start();
}

void CTransportProtocol::onTaskConfirmation()
{
    const QString text = QStringLiteral("Получено подтверждение задачи");
    log(text);
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogPlain, text);
    setUseful(true);
    {
        CDaemonLocker lock(m_owner->mutex());
        m_manager->dataTransmitted(remoteAbonentFilteredName(), m_outgoingTask);
    }
    m_outgoingTask.clear();
    m_outgoingState = OutgoingIdle;
    m_answerTimer.invalidate();
}
