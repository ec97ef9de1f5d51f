/*
 * Runs the sending side of one connection as a state machine held in m_outgoingState. sendingStep
 * is called repeatedly and, when idle, asks the manager for the next task or message for this
 * peer. handleOutgoingPacket passes each reply from the peer to its handler, but only in the state
 * that waits for that reply. A task is written and then waits for its confirmation. A message is
 * offered; then its record is sent, or the peer's partial copy is resumed; then each attachment
 * the peer asks for is sent in parts sized to the channel; last comes the transit info, whose
 * confirmation marks the message delivered. Per-receiver progress is written into the message's
 * transmit info under the owner's mutex when a transfer stops early, and skipped message ids keep
 * those messages from being chosen again.
 */
#include "ctransportprotocol.h"

#include "_ctransportipcproxy.h"
#include "cabstractmanagerowner.h"
#include "cchannel.h"
#include "cdaemonlocker.h"
#include "cpacketerror.h"
#include "cpacketmessage.h"
#include "cpacketmessageattach.h"
#include "cpacketmessageattachrequest.h"
#include "cpacketmessageattachresponse.h"
#include "cpacketmessagereset.h"
#include "cpacketmessagesendingrequest.h"
#include "cpacketmessagesendingresponse.h"
#include "cpacketmessagetransitinfo.h"
#include "cpacketmessagetransitinfoconfirmation.h"
#include "cpacketnothingtosend.h"
#include "cpackettask.h"
#include "cpackettaskconfirmation.h"
#include "csettings.h"
#include "ctask.h"
#include "global.h"
#include "globaldebug.h"

// The sending direction: offers this daemon's work for the peer and carries it over.

namespace {

// A part never outgrows the smallest frame limit a peer may have, less the packet's
// own fields.
const int MaxPartSize = (1 << 20) - 64;

const QString LastPartText = QStringLiteral("последний кусок");

} // namespace

// Goes straight to idle, so the next sendingStep offers work at once. Unlike stopOutgoing, it
// saves no progress, and any partial transfer counts for nothing.
void CTransportProtocol::resetOutgoing()
{
    m_outgoingState = OutgoingIdle;
    m_checkTimer.invalidate();
    m_outgoingTask.clear();
    dropOutgoingMessage();
}

// The connection ends: a message cut off keeps its progress for the next connection,
// which resumes from what the peer holds.
void CTransportProtocol::stopOutgoing()
{
    // Progress is only worth saving when the protocol is working and a message is actually held.
    // m_outgoingMessage is null after a task, a skip or a drop, so the pointer test also guards
    // saveOutgoingProgress, which dereferences it.
    if (m_protocolState == StateWorking && m_outgoingState != OutgoingNothing && m_outgoingMessage)
        saveOutgoingProgress();
    m_outgoingTask.clear();
    dropOutgoingMessage();
}

// Returns false for any other packet type, or for a reply that arrives in a state that is not
// waiting for it. Such packets are left unhandled here instead of changing the state.
bool CTransportProtocol::handleOutgoingPacket(const CPacket& packet)
{
    switch (packet.type()) {
    case CPacketTaskConfirmation::Type:
        if (m_outgoingState != OutgoingTaskSent)
            return false;
        onTaskConfirmation();
        return true;
    case CPacketMessageSendingResponse::Type:
        if (m_outgoingState != OutgoingOffered)
            return false;
        onSendingResponse(static_cast<const CPacketMessageSendingResponse&>(packet).code);
        return true;
    case CPacketMessageAttachResponse::Type: {
        if (m_outgoingState != OutgoingAttachRequested)
            return false;
        const auto& response = static_cast<const CPacketMessageAttachResponse&>(packet);
        onAttachResponse(response.name, response.position);
        return true;
    }
    case CPacketMessageTransitInfoConfirmation::Type:
        if (m_outgoingState != OutgoingTransitInfoSent)
            return false;
        onTransitInfoConfirmation(static_cast<const CPacketMessageTransitInfoConfirmation&>(packet).asInput);
        return true;
    default:
        return false;
    }
}

// The peer's receiving side failed: a task stays queued and is offered again, a
// message is not offered again on this connection.
void CTransportProtocol::outgoingFailedAtPeer()
{
    // The task is cleared without being passed to dataTransmitted, so the manager still holds it
    // and offers it again.
    m_outgoingState = OutgoingIdle;
    m_outgoingTask.clear();
    m_answerTimer.invalidate();
    if (m_outgoingMessage) {
        log(QStringLiteral("На всякий случай пропускаем исходящее сообщение с id '%1'").arg(m_outgoingMessage->message.messageId));
        skipOutgoingMessage();
    }
}

// True in exactly the four states entered right after writing a packet that needs an answer. In
// each of them m_answerTimer was started.
bool CTransportProtocol::isOutgoingWaitingForPeer() const
{
    return m_outgoingState == OutgoingTaskSent || m_outgoingState == OutgoingOffered
        || m_outgoingState == OutgoingAttachRequested || m_outgoingState == OutgoingTransitInfoSent;
}

void CTransportProtocol::sendingStep()
{
    // Each call moves the sending side on by at most one step. The states that wait for the peer
    // do nothing here, because handleOutgoingPacket moves them on.
    switch (m_outgoingState) {
    case OutgoingIdle:
        offerWork();
        break;
    case OutgoingNothing:
        // After a search found nothing, offering starts again only once recheckInterval has
        // passed. When keepConnection() is true the skip list is also emptied, so messages skipped
        // earlier become candidates again.
        if (m_checkTimer.hasExpired(m_limits.recheckInterval)) {
            m_outgoingState = OutgoingIdle;
            if (keepConnection())
                m_skippedMessages.clear();
        }
        break;
    case OutgoingAttachRequestDue:
        requestAttach();
        break;
    case OutgoingSendingParts:
        sendPartsStep();
        break;
    default:
        break;
    }
}

void CTransportProtocol::offerWork()
{
    // The skipped ids are passed along so that messages already skipped on this connection are not
    // handed out again.
    const CConnectionManager::TransmitDataPtr unit = m_manager->dataForAbonent(remoteAbonentFilteredName(), m_skippedMessages);
    if (!unit) {
        // With nothing found, the state waits in OutgoingNothing. The recheck timer starts only if
        // announceNothingToSend returns true.
        m_outgoingState = OutgoingNothing;
        if (announceNothingToSend())
            m_checkTimer.start();
        return;
    }
    m_nothingToSend = false;
    // A unit of any other dataType is neither sent nor kept. The state stays idle, and the next
    // step asks the manager again.
    if (unit->dataType == CConnectionManager::TransmitData::Task)
        sendTask(unit);
    else if (unit->dataType == CConnectionManager::TransmitData::Message)
        offerMessage(unit);
}

void CTransportProtocol::sendTask(const CConnectionManager::TransmitDataPtr& unit)
{
    // Kept until the confirmation arrives, which hands this same unit to dataTransmitted.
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
    workLog(CAbstractManagerOwner::WorkLogPlain, text);
    write(packet);
    // From here only a task confirmation moves the state on.
    m_outgoingState = OutgoingTaskSent;
    m_answerTimer.start();
}

void CTransportProtocol::onTaskConfirmation()
{
    const QString text = QStringLiteral("Получено подтверждение задачи");
    log(text);
    workLog(CAbstractManagerOwner::WorkLogPlain, text);
    setUseful(true);
    {
        CDaemonLocker lock(m_owner->mutex());
        // The manager learns under the owner's mutex that the unit reached this peer. This happens
        // only after the peer has confirmed it.
        m_manager->dataTransmitted(remoteAbonentFilteredName(), m_outgoingTask);
    }
    m_outgoingTask.clear();
    m_outgoingState = OutgoingIdle;
    m_answerTimer.invalidate();
}

void CTransportProtocol::offerMessage(const CConnectionManager::TransmitDataPtr& unit)
{
    // The dataType was Message, so the cast is valid. The reference lives until
    // dropOutgoingMessage or skipOutgoingMessage clears it.
    m_outgoingMessage = unit.staticCast<CConnectionManager::TransmitMessage>();
    const COrmixMessage& message = m_outgoingMessage->message;
    CPacketMessageSendingRequest request;
    request.secrecy = message.secrecy;
    request.messageId = message.messageId;
    request.size = message.totalSize;
    write(request);
    const QString text = QStringLiteral("Найдено сообщение для отправки '%1' (id: %2) секретностью %3 размером %4")
                             .arg(outgoingDirPath(), message.messageId)
                             .arg(message.secrecy)
                             .arg(Global::sizeToString(message.totalSize));
    log(text);
    workLog(CAbstractManagerOwner::WorkLogPlain, text);
    m_outgoingState = OutgoingOffered;
    // Progress is reset and tagged with the id and the transit flag before the peer answers. The
    // check timer started here begins the recheck interval that sendPartsStep uses later.
    m_outgoingProgress.clear();
    m_outgoingProgress.setMessageId(message.messageId);
    m_outgoingProgress.setTransit(m_outgoingMessage->dirType == MessageDirTransit);
    m_checkTimer.start();
    m_answerTimer.start();
}

void CTransportProtocol::onSendingResponse(int code)
{
    log(QStringLiteral("Получен ответ на запрос на прием сообщения: %1 (RTT: %2 ms)").arg(code).arg(m_answerTimer.elapsed()));
    // Codes outside AnswerReady..AnswerOwnMessage are logged and then ignored. The state stays
    // OutgoingOffered.
    if (code < AnswerReady || code > AnswerOwnMessage)
        return;
    const COrmixMessage& message = m_outgoingMessage->message;
    const QStringList receivers = m_manager->filteredReceivers(remoteAbonentFilteredName(), m_outgoingMessage.data());
    const QString peer = remoteAbonentName();
    const QString& id = message.messageId;
    QString text;
    int kind = CAbstractManagerOwner::WorkLogPlain;
    switch (code) {
    case AnswerReady:
        text = QStringLiteral("Получатель '%1' готов принять сообщение с id '%2'").arg(peer, id);
        break;
    case AnswerResume:
        text = QStringLiteral("У получателя '%1' уже есть часть сообщения с id '%2'").arg(peer, id);
        break;
    case AnswerHeld:
        text = QStringLiteral("У получателя '%1' уже есть сообщение с id '%2'").arg(peer, id);
        break;
    case AnswerNoSpace:
        text = QStringLiteral("У получателя '%1' недостаточно места для приема сообщения с id '%2' размером %3")
                   .arg(peer, id, Global::sizeToString(message.totalSize));
        kind = CAbstractManagerOwner::WorkLogWarning;
        break;
    case AnswerNoLevel:
        text = QStringLiteral("У получателя '%1' нет необходимого уровня секретности для приема сообщения с id '%2' секретностью %3")
                   .arg(peer, id)
                   .arg(message.secrecy);
        kind = CAbstractManagerOwner::WorkLogError;
        break;
    case AnswerNoAccess:
        text = QStringLiteral("У получателя '%1' не удалось произвести запись в каталог секретностью %2 для приема сообщения с id '%3'")
                   .arg(peer)
                   .arg(message.secrecy)
                   .arg(id);
        kind = CAbstractManagerOwner::WorkLogError;
        break;
    case AnswerBusy:
        text = QStringLiteral("Получатель '%1' в настоящий момент принимает сообщение с id '%2' от другого абонента или по другому каналу")
                   .arg(peer, id);
        break;
    default:
        text = QStringLiteral("Получатель '%1' сообщает о зацикленности транзитного маршрута при передаче сообщения с id '%2'. "
                              "Сообщение ставится на паузу.")
                   .arg(peer, id);
        kind = CAbstractManagerOwner::WorkLogError;
        break;
    }
    // Only the local log gets the note about sending transit info for a held message; the work log
    // keeps the bare text.
    log(code == AnswerHeld ? text + QStringLiteral(" Передача транзитной информации.") : text, ErrorCategory);
    workLog(kind, text);

    // Ready starts over with the record. Resume goes straight to asking which attachment to send,
    // and counts the header from the record file's size on disk. Held sends no data, reports 100
    // percent and moves to transit info. An own message is paused and then skipped. Every other
    // answer skips the message for this connection.
    switch (code) {
    case AnswerReady:
        m_outgoingProgress.clear();
        m_outgoingProgress.setAbonentNames(receivers);
        sendRecord();
        break;
    case AnswerResume:
        m_outgoingState = OutgoingAttachRequestDue;
        m_outgoingProgress.setAbonentNames(receivers);
        // This is the same file whose whole content sendRecord writes, so the header size matches
        // what the peer already counted.
        m_outgoingProgress.setHeaderSize(QFileInfo(message.filePath).size());
        m_outgoingProgress.setTotalSize(message.totalSize);
        break;
    case AnswerHeld:
        setUseful(true);
        emit _CTransportIpcProxy::instance()->messageProgress(id, receivers, 100, m_outgoingProgress.transit());
        m_outgoingProgress.setAbonentNames(receivers);
        sendTransitInfo();
        break;
    case AnswerOwnMessage:
        pauseOutgoingMessage(QString());
        skipOutgoingMessage();
        break;
    default:
        skipOutgoingMessage();
        break;
    }
}

void CTransportProtocol::sendRecord()
{
    const COrmixMessage& message = m_outgoingMessage->message;
    QFile file(message.filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        log(QStringLiteral("Не удалось открыть файл сообщения '%1' для чтения: %2. Сообщение с id '%3' пропускается. "
                           "Отправка пакета с внутренней ошибкой.")
                .arg(file.fileName(), file.errorString(), message.messageId),
            ErrorCategory);
        // The skip comes first and returns the state to idle. The error packet then tells the peer
        // to drop its incoming transfer.
        skipOutgoingMessage();
        sendInternalError();
        return;
    }
    CPacketMessage packet;
    packet.secrecy = message.secrecy;
    packet.record = file.readAll();
    write(packet);
    // The state is only marked as due. The attach request is written on the next sendingStep.
    m_outgoingState = OutgoingAttachRequestDue;
    // The record has gone: it counts, as it does at the peer.
    m_outgoingProgress.setHeaderSize(packet.record.size());
    m_outgoingProgress.setTotalSize(message.totalSize);
}

void CTransportProtocol::requestAttach()
{
    log(QStringLiteral("Отправляем запрос какое вложение передавать"), AttachesCategory);
    write(CPacketMessageAttachRequest());
    m_outgoingState = OutgoingAttachRequested;
    m_answerTimer.start();
}

void CTransportProtocol::onAttachResponse(const QString& name, qint64 position)
{
    setUseful(true);
    // An empty name means the peer holds every attachment, so the message goes on to transit info.
    if (name.isEmpty()) {
        log(QStringLiteral("Получен ответ на запрос передачи вложения. Сообщение полностью передано. Передача транзитной информации."),
            AttachesCategory);
        log(QStringLiteral("Сообщение полностью передано (RTT: %1 ms). Передача транзитной информации.").arg(m_answerTimer.elapsed()));
        sendTransitInfo();
        return;
    }
    log(QStringLiteral("Получен ответ на запрос передачи вложения (RTT: %1). Имя вложения: %2, позиция: %3")
            .arg(m_answerTimer.elapsed())
            .arg(name)
            .arg(position),
        AttachesCategory);
    const COrmixMessage& message = m_outgoingMessage->message;
    const QString& id = message.messageId;
    // Only a file of the message itself is ever opened for the peer.
    int index = 0;
    qint64 before = 0;
    while (index < message.attachments.size() && message.attachments.at(index).name != name)
        before += message.attachments.at(index++).storedSize;
    if (index == message.attachments.size()) {
        log(QStringLiteral("Собеседник запросил вложение '%1', которого нет в сообщении %2 (id: %3). Сообщение пропускается при передаче. "
                           "Отправка пакета с внутренней ошибкой.")
                .arg(name, outgoingDirPath(), id),
            ErrorCategory);
        skipOutgoingMessage();
        sendInternalError();
        return;
    }
    // The expected size comes from the message itself, not from the disk. Both the size check
    // below and sendPart compare the file against this value.
    m_outgoingAttachSize = message.attachments.at(index).storedSize;
    restartOutgoingProgress(m_outgoingProgress.abonentNames(), m_outgoingProgress.headerSize() + before + position);

    m_outgoingFile.setFileName(message.dir().filePath(QStringLiteral("files/%1").arg(name)));
    // Every failure branch falls through to skip plus internal error. A missing file or a size
    // mismatch also pauses the message first; an existing file that cannot be opened, or a bad
    // position, only skips it.
    if (!m_outgoingFile.open(QIODevice::ReadOnly)) {
        if (!m_outgoingFile.exists())
            pauseOutgoingMessage(name);
        log(QStringLiteral("Не удалось открыть файл вложения '%1' сообщения %2 (id: %3) для чтения. %4. Сообщение пропускается при передаче. "
                           "Отправка пакета с внутренней ошибкой.")
                .arg(m_outgoingFile.fileName(), outgoingDirPath(), id, m_outgoingFile.errorString()),
            ErrorCategory);
    } else if (m_outgoingFile.size() != m_outgoingAttachSize) {
        pauseOutgoingMessage(name);
    } else if (position < 0 || position > m_outgoingAttachSize || !m_outgoingFile.seek(position)) {
        log(QStringLiteral("Не удалось сменить позицию в файле вложения '%1' сообщения %2 (id: %3) на %4. Размер файла %5. "
                           "Сообщение пропускается при передаче. Отправка пакета с внутренней ошибкой.")
                .arg(m_outgoingFile.fileName(), outgoingDirPath(), id)
                .arg(position)
                .arg(m_outgoingFile.size()),
            ErrorCategory);
    } else {
        m_outgoingState = OutgoingSendingParts;
        // The first part goes out at once. The flag only changes the wording of the log.
        sendPart(true);
        return;
    }
    skipOutgoingMessage();
    sendInternalError();
}

// Every recheck interval: a paused message stops, and so does a deleted one or one
// that more urgent work overtakes, unless little of its attachment is left.
void CTransportProtocol::sendPartsStep()
{
    if (m_checkTimer.hasExpired(m_limits.recheckInterval)) {
        m_checkTimer.start();
        bool paused = false;
        {
            CDaemonLocker lock(m_owner->mutex());
            // Read under the mutex, because pauseOutgoingMessage and other holders of the message
            // set this flag.
            paused = m_outgoingMessage->transmitInfo.paused;
        }
        if (paused) {
            resetTransfer(QStringLiteral("Сообщение поставлено на паузу. Сброс передачи текущего сообщения."));
            return;
        }
        if (m_outgoingAttachSize - m_outgoingFile.pos() >= m_limits.smallSize) {
            if (m_outgoingMessage->deleted) {
                resetTransfer(QStringLiteral("Передаваемое сообщение было удалено. Сброс передачи текущего сообщения."));
                return;
            }
            if (m_manager->needAbortDataTransmittion(remoteAbonentFilteredName(), m_outgoingMessage)) {
                resetTransfer(QStringLiteral("Обнаружена более приоритетная цель для передачи. Сброс передачи текущего сообщения."));
                return;
            }
        }
    }
    // A part is attempted on every call, whether or not a check ran.
    sendPart(false);
}

// One part as large as the channel takes now. A file that no longer has the size the
// message records is never sent on: the message is paused instead.
void CTransportProtocol::sendPart(bool first)
{
    const int space = channel()->freeWriteSpace();
    // With no free write space nothing is read and the file position stays put, so the next step
    // retries from the same place.
    if (space <= 0)
        return;
    const qint64 position = m_outgoingFile.pos();
    // The part size is the smallest of the channel's free space, MaxPartSize and the bytes left.
    // For example, 5000 bytes free and 3000 left give a 3000-byte last part.
    const qint64 wanted = qMin<qint64>(qMin(space, MaxPartSize), m_outgoingAttachSize - position);
    CPacketMessageAttach packet;
    packet.part = m_outgoingFile.read(wanted);
    // A short read also counts as a changed file.
    if (packet.part.size() != wanted || m_outgoingFile.size() != m_outgoingAttachSize) {
        pauseOutgoingMessage(QFileInfo(m_outgoingFile.fileName()).fileName());
        resetTransfer(QStringLiteral("Вложение '%1' изменилось во время передачи. Сброс передачи текущего сообщения.")
                          .arg(m_outgoingFile.fileName()));
        return;
    }
    packet.last = position + wanted >= m_outgoingAttachSize;
    // Counted before the write. The second argument differs from the true passed to addTransmitted
    // in restartOutgoingProgress.
    m_outgoingProgress.addTransmitted(wanted, true);
    const QString name = QFileInfo(m_outgoingFile.fileName()).fileName();
    const QString last = packet.last ? LastPartText : QString();
    if (first)
        log(QStringLiteral("Отправляем часть вложения '%1', размером %2, позиция %3, %4").arg(name).arg(wanted).arg(position).arg(last),
            AttachesCategory);
    else
        log(QStringLiteral("Отправляем часть вложения '%1', размером %2, позиция %3, общий размер %4, %5")
                .arg(name)
                .arg(wanted)
                .arg(position)
                .arg(m_outgoingAttachSize)
                .arg(last),
            AttachesCategory);
    write(packet);
    // After the last part the file is closed and the next step asks the peer which attachment
    // comes next.
    if (packet.last) {
        m_outgoingFile.close();
        m_outgoingState = OutgoingAttachRequestDue;
    }
}

// Stops the transfer; the peer keeps its part and the progress stays for the next try.
void CTransportProtocol::resetTransfer(const QString& text)
{
    log(text);
    workLog(CAbstractManagerOwner::WorkLogPlain, text);
    // Must come before dropOutgoingMessage, which clears both the message pointer and the progress
    // that saveOutgoingProgress reads.
    saveOutgoingProgress();
    dropOutgoingMessage();
    m_outgoingState = OutgoingIdle;
    m_checkTimer.invalidate();
    // Written last; it tells the peer to stop receiving this message.
    write(CPacketMessageReset());
}

void CTransportProtocol::sendTransitInfo()
{
    CPacketMessageTransitInfo packet;
    // Kept in m_deliveryReceivers until the message is dropped.
    m_deliveryReceivers = m_manager->filteredReceivers(remoteAbonentFilteredName(), m_outgoingMessage.data());
    {
        CDaemonLocker lock(m_owner->mutex());
        packet.route = m_outgoingMessage->transmitInfo.transitFilteredReceivers;
    }
    if (m_outgoingMessage->dirType == MessageDirTransit)
        packet.route << m_manager->ownFilteredName();
    packet.receivers = m_deliveryReceivers;
    write(packet);
    if (CSettings().debugTransportTransit())
        log(QStringLiteral("Получатели '%1'; маршрут сообщения '%2'")
                .arg(packet.receivers.join(QStringLiteral("', '")), packet.route.join(QStringLiteral("', '"))),
            ErrorCategory);
    m_outgoingState = OutgoingTransitInfoSent;
    m_answerTimer.start();
}

void CTransportProtocol::onTransitInfoConfirmation(bool asInput)
{
    log(QStringLiteral("Получено подтверждение получения транзитной информации. Сообщение с id '%1' полностью передано. %2.")
            .arg(m_outgoingMessage->message.messageId,
                 asInput ? QStringLiteral("Получатель принял данное сообщение как входящее")
                         : QStringLiteral("Получатель отверг данное сообщение как входящее")));
    // Delivery is recorded before the state returns to idle, and before any next offer can replace
    // m_outgoingMessage.
    markOutputMessageAsDelivered(asInput);
    m_outgoingState = OutgoingIdle;
    m_answerTimer.invalidate();
}

// Not offered again on this connection (on a kept one, until the next recheck).
void CTransportProtocol::skipOutgoingMessage()
{
    // The id is taken before dropOutgoingMessage clears the pointer.
    m_skippedMessages << m_outgoingMessage->message.messageId;
    dropOutgoingMessage();
    m_outgoingState = OutgoingIdle;
}

void CTransportProtocol::dropOutgoingMessage()
{
    m_outgoingMessage.clear();
    m_outgoingFile.close();
    m_outgoingProgress.clear();
    m_deliveryReceivers.clear();
}

// Tells the peer to abandon its incoming transfer.
void CTransportProtocol::sendInternalError()
{
    CPacketError packet;
    // false marks the error as coming from the sending side, not from a receiving one.
    packet.whileReceiving = false;
    write(packet);
}

// Sets the message's pause flag; with an attachment name the file no longer matches the
// message and the operator is warned.
void CTransportProtocol::pauseOutgoingMessage(const QString& attachName)
{
    const COrmixMessage& message = m_outgoingMessage->message;
    const QString dirPath = outgoingDirPath();
    QString error;
    {
        CDaemonLocker lock(m_owner->mutex());
        // A deleted message is left alone. The early return also skips the signal and the operator
        // warning.
        if (m_outgoingMessage->deleted)
            return;
        // The flag is set and saved in one locked section. The manager is told only when the save
        // succeeded.
        m_outgoingMessage->transmitInfo.paused = true;
        error = m_outgoingMessage->transmitInfo.save(message.dir());
    }
    if (!error.isEmpty())
        log(QStringLiteral("Не удалось сохранить transmit.info для сообщения %1 (id: %2) при постановке на паузу. %3")
                .arg(dirPath, message.messageId, error),
            ErrorCategory);
    else
        // The manager moves it to the paused part of its queues, so that its abonents are
        // no longer called for it.
        m_manager->transmitInfoChanged(message.messageId);
    // Emitted even when the save failed.
    emit _CTransportIpcProxy::instance()->updateMessage(message.messageId, m_outgoingProgress.transit());
    if (attachName.isEmpty())
        return;
    const QString text = QStringLiteral("У сообщения %1 (id: %2) повреждено или изменено вложение %3. Сообщение ставится на паузу.")
                             .arg(dirPath, message.messageId, attachName);
    log(text, ErrorCategory);
    workLog(CAbstractManagerOwner::WorkLogWarning, text);
    m_owner->createWarningTask(QStringLiteral("Сообщение принудительно поставлено на паузу"), text);
}

// The percent reached, into the entries of the receivers this transfer serves.
void CTransportProtocol::saveOutgoingProgress()
{
    // A negative percent is stored as 0.
    const int percent = qMax(m_outgoingProgress.percent(), 0);
    bool changed = false;
    QString error;
    {
        CDaemonLocker lock(m_owner->mutex());
        if (m_outgoingMessage->deleted)
            return;
        // Only the receivers served by this transfer are updated. A receiver with no info entry is
        // passed over.
        for (const QString& receiver : m_outgoingProgress.abonentNames()) {
            CTransmitInfo::Info* info = m_outgoingMessage->transmitInfo.info(receiver);
            if (info && info->progress != percent) {
                info->progress = percent;
                changed = true;
            }
        }
        if (changed)
            error = m_outgoingMessage->transmitInfo.save(m_outgoingMessage->message.dir());
    }
    // When no percent changed, nothing is saved and no signal is sent.
    if (!changed)
        return;
    if (!error.isEmpty()) {
        log(QStringLiteral("Не удалось сохранить прогресс передачи сообщения %1 (id: %2). %3")
                .arg(outgoingDirPath(), m_outgoingMessage->message.messageId, error),
            ErrorCategory);
        return;
    }
    emit _CTransportIpcProxy::instance()->updateMessage(m_outgoingMessage->message.messageId, m_outgoingProgress.transit());
}

void CTransportProtocol::restartOutgoingProgress(const QStringList& receivers, qint64 transmitted)
{
    // Header and total sizes survive the clear, so the restarted progress keeps its base and its
    // total.
    const qint64 header = m_outgoingProgress.headerSize();
    const qint64 total = m_outgoingProgress.totalSize();
    m_outgoingProgress.clear();
    m_outgoingProgress.setAbonentNames(receivers);
    m_outgoingProgress.setHeaderSize(header);
    m_outgoingProgress.setTotalSize(total);
    m_outgoingProgress.addTransmitted(transmitted, false);
}

QString CTransportProtocol::outgoingDirPath() const
{
    // Requires m_outgoingMessage to be set.
    return m_outgoingMessage->message.dir().absolutePath();
}
