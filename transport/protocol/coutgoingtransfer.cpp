#include "coutgoingtransfer.h"

#include "_ctransportipcproxy.h"
#include "cabstractmanagerowner.h"
#include "cdaemonlocker.h"
#include "cloglevelscope.h"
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
#include "cpackettask.h"
#include "cpackettaskconfirmation.h"
#include "cqueueloader.h"
#include "csettings.h"
#include "ctask.h"
#include "ctransferhost.h"
#include "global.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "messagestore.h"
#include "readaccess.h"

#include <utility>

namespace {

// A part never outgrows the smallest frame limit a peer may have, less the packet's
// own fields.
const int MaxPartSize = (1 << 20) - 64;

const QString LastPartText = QStringLiteral("последний кусок");

} // namespace

COutgoingTransfer::COutgoingTransfer(CTransferHost& host, CAbonentQueues* queues, CAutoDeletion* autoDeletion, CAbstractManagerOwner* owner)
    : m_host(host)
    , m_queues(queues)
    , m_owner(owner)
    , m_delivery(autoDeletion, owner)
    , m_record(host, queues, owner, m_message, m_progress)
{
}

void COutgoingTransfer::setLimits(int recheckInterval, int smallSize)
{
    m_recheckInterval = recheckInterval;
    m_smallSize = smallSize;
}

bool COutgoingTransfer::holdsInvariants() const
{
    switch (m_state) {
    case Idle:
    case Nothing:
        return !m_task && !m_message && !m_file.isOpen();
    case TaskSent:
        return m_task && !m_message;
    default:
        return !m_task && m_message && m_file.isOpen() == (m_state == SendingParts);
    }
}

void COutgoingTransfer::reset()
{
    m_refusedTask.clear();
    m_skipped.clear();
    m_busyMessages.clear();
    m_state = Idle;
    m_checkTimer.invalidate();
    m_task.clear();
    dropMessage();
}

// The connection ends: a message cut off keeps its progress for the next connection,
// which resumes from what the peer holds.
void COutgoingTransfer::stop(bool working)
{
    const CLogLevelScope scope(workLevel());
    if (working && m_state != Nothing && m_message)
        m_record.saveProgress();
    m_refusedTask.clear(); // no check covered the refusal
    m_task.clear();
    dropMessage();
}

bool COutgoingTransfer::handlePacket(const CPacket& packet)
{
    const CLogLevelScope scope(workLevel());
    switch (packet.type()) {
    case CPacketTaskConfirmation::Type:
        if (m_state != TaskSent)
            return false;
        onTaskConfirmation();
        return true;
    case CPacketMessageSendingResponse::Type:
        if (m_state != Offered)
            return false;
        onSendingResponse(static_cast<const CPacketMessageSendingResponse&>(packet).code);
        return true;
    case CPacketMessageAttachResponse::Type: {
        if (m_state != AttachRequested)
            return false;
        const auto& response = static_cast<const CPacketMessageAttachResponse&>(packet);
        onAttachResponse(response.name, response.position);
        return true;
    }
    case CPacketMessageTransitInfoConfirmation::Type:
        if (m_state != TransitInfoSent)
            return false;
        onTransitInfoConfirmation(static_cast<const CPacketMessageTransitInfoConfirmation&>(packet).asInput);
        return true;
    default:
        return false;
    }
}

void COutgoingTransfer::failedAtPeer(bool forGood)
{
    const CLogLevelScope scope(workLevel());
    m_state = Idle;
    m_host.stopAnswerTimer();
    if (m_task) {
        const auto task = m_task.staticCast<CAbonentQueues::TransmitTask>();
        m_host.log(QStringLiteral("На всякий случай пропускаем исходящую задачу '%1'").arg(task->taskFilePath));
        m_skipped << task->taskFilePath;
        if (forGood && m_host.peerChecks())
            m_refusedTask = task;
        m_task.clear();
    }
    if (m_message) {
        m_host.log(QStringLiteral("На всякий случай пропускаем исходящее сообщение с id '%1'").arg(m_message->message.messageId));
        skipMessage();
    }
}

// A matched check covered the peer's word that it can never take the task: it got the
// task intact and cannot read it. The task is set aside for that peer until the queues
// take it back (a new abonent list, or the hourly return); its file stays.
void COutgoingTransfer::keepVerified()
{
    if (!m_refusedTask)
        return;
    const CAbonentQueues::TransmitTaskPtr task = std::exchange(m_refusedTask, {});
    const CLogLevelScope scope(task->level());
    {
        CDaemonLocker lock(m_owner->mutex());
        m_queues->setAside(m_host.peerFilteredName(), task);
    }
    const QString text = QStringLiteral("Абонент '%1' сообщил, что не может принять задачу '%2', полученную им без искажений: "
                                        "она не предлагается ему до нового списка абонентов (ormixClient reload abonents), "
                                        "но не дольше часа; файл задачи оставлен.")
                             .arg(m_host.peerName(), task->taskFilePath);
    m_host.log(text, CTransferHost::ErrorCategory);
    m_host.workLog(CAbstractManagerOwner::WorkLogWarning, text);
    m_owner->createWarningTask(QStringLiteral("Задача не принята абонентом"), text, qMax(0, task->level()));
}

bool COutgoingTransfer::isWaitingForPeer() const
{
    return m_state == TaskSent || m_state == Offered
        || m_state == AttachRequested || m_state == TransitInfoSent;
}

void COutgoingTransfer::step()
{
    const CLogLevelScope scope(workLevel());
    switch (m_state) {
    case Idle:
        offerWork();
        break;
    case Nothing:
        if (m_checkTimer.hasExpired(m_recheckInterval)) {
            m_state = Idle;
            m_busyMessages.clear();
            if (m_host.keepsConnection())
                m_skipped.clear();
        } else if (m_queues->workGeneration() != m_seenWork) {
            m_state = Idle; // work was queued since the last look: offered at once
        }
        break;
    case AttachRequestDue:
        requestAttach();
        break;
    case SendingParts:
        sendPartsStep();
        break;
    default:
        break;
    }
}

// While a message waits for a busy peer this side has work, so it does not say it has
// nothing: the connection stays open for that message.
void COutgoingTransfer::offerWork()
{
    m_seenWork = m_queues->workGeneration();
    const CAbonentQueues::TransmitDataPtr unit =
        m_queues->dataForAbonent(m_host.peerFilteredName(), m_skipped + m_busyMessages);
    if (!unit) {
        m_state = Nothing;
        if (m_busyMessages.isEmpty() && m_host.announceNothingToSend())
            m_checkTimer.start();
        return;
    }
    m_host.ownWorkFound();
    if (unit->dataType == CAbonentQueues::TransmitData::Task)
        sendTask(unit);
    else if (unit->dataType == CAbonentQueues::TransmitData::Message)
        offerMessage(unit);
}

void COutgoingTransfer::sendTask(const CAbonentQueues::TransmitDataPtr& unit)
{
    m_task = unit;
    const CLogLevelScope scope(workLevel());
    const auto& task = *unit.staticCast<CAbonentQueues::TransmitTask>();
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
    m_host.log(text);
    m_host.workLog(CAbstractManagerOwner::WorkLogPlain, text);
    m_host.writePacket(packet);
    m_state = TaskSent;
    m_host.restartAnswerTimer();
}

void COutgoingTransfer::onTaskConfirmation()
{
    const QString text = QStringLiteral("Получено подтверждение задачи");
    m_host.log(text);
    m_host.workLog(CAbstractManagerOwner::WorkLogPlain, text);
    m_host.markUseful();
    {
        CDaemonLocker lock(m_owner->mutex());
        m_queues->dataTransmitted(m_host.peerFilteredName(), m_task);
    }
    m_task.clear();
    m_state = Idle;
    m_host.stopAnswerTimer();
}

void COutgoingTransfer::offerMessage(const CAbonentQueues::TransmitDataPtr& unit)
{
    m_message = unit.staticCast<CAbonentQueues::TransmitMessage>();
    const CLogLevelScope scope(workLevel());
    const COrmixMessage& message = m_message->message;
    CPacketMessageSendingRequest request;
    request.secrecy = m_message->level();
    request.messageId = message.messageId;
    request.size = message.totalSize;
    m_nextAttach = 0;
    m_host.writePacket(request);
    const QString text = QStringLiteral("Найдено сообщение для отправки '%1' (id: %2) секретностью %3 размером %4")
                             .arg(dirPath(), message.messageId)
                             .arg(m_message->level())
                             .arg(Global::sizeToString(message.totalSize));
    m_host.reportMessage(text, true);
    m_state = Offered;
    m_progress.clear();
    m_progress.setMessage(message.messageId, m_message->level());
    m_progress.setTransit(m_message->dirType == MessageDirTransit);
    m_checkTimer.start();
    m_host.restartAnswerTimer();
}

void COutgoingTransfer::onSendingResponse(int code)
{
    m_host.log(QStringLiteral("Получен ответ на запрос на прием сообщения: %1 (RTT: %2 ms)").arg(code).arg(m_host.answerElapsed()));
    if (code < CPacketMessageSendingResponse::AnswerReady || code > CPacketMessageSendingResponse::AnswerOwnMessage)
        return;
    const COrmixMessage& message = m_message->message;
    const QStringList receivers = m_queues->filteredReceivers(m_host.peerFilteredName(), m_message.data());
    const QString peer = m_host.peerName();
    const QString& id = message.messageId;
    QString text;
    int kind = CAbstractManagerOwner::WorkLogPlain;
    switch (code) {
    case CPacketMessageSendingResponse::AnswerReady:
        text = QStringLiteral("Получатель '%1' готов принять сообщение с id '%2'").arg(peer, id);
        break;
    case CPacketMessageSendingResponse::AnswerResume:
        text = QStringLiteral("У получателя '%1' уже есть часть сообщения с id '%2'").arg(peer, id);
        break;
    case CPacketMessageSendingResponse::AnswerHeld:
        text = QStringLiteral("У получателя '%1' уже есть сообщение с id '%2'").arg(peer, id);
        break;
    case CPacketMessageSendingResponse::AnswerNoSpace:
        text = QStringLiteral("У получателя '%1' недостаточно места для приема сообщения с id '%2' размером %3")
                   .arg(peer, id, Global::sizeToString(message.totalSize));
        kind = CAbstractManagerOwner::WorkLogWarning;
        break;
    case CPacketMessageSendingResponse::AnswerNoLevel:
        text = QStringLiteral("У получателя '%1' нет необходимого уровня секретности для приема сообщения с id '%2' секретностью %3")
                   .arg(peer, id)
                   .arg(m_message->level());
        kind = CAbstractManagerOwner::WorkLogError;
        break;
    case CPacketMessageSendingResponse::AnswerNoAccess:
        text = QStringLiteral("У получателя '%1' не удалось произвести запись в каталог секретностью %2 для приема сообщения с id '%3'")
                   .arg(peer)
                   .arg(m_message->level())
                   .arg(id);
        kind = CAbstractManagerOwner::WorkLogError;
        break;
    case CPacketMessageSendingResponse::AnswerBusy:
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
    m_host.log(code == CPacketMessageSendingResponse::AnswerHeld ? text + QStringLiteral(" Передача транзитной информации.") : text, CTransferHost::ErrorCategory);
    // The operator reads from which byte once the peer's first answer about attachments says it.
    m_resuming = code == CPacketMessageSendingResponse::AnswerResume;
    if (!m_resuming)
        m_host.workLog(kind, text);

    switch (code) {
    case CPacketMessageSendingResponse::AnswerReady:
        m_progress.clear();
        m_progress.setAbonentNames(receivers);
        sendRecord();
        break;
    case CPacketMessageSendingResponse::AnswerResume:
        m_state = AttachRequestDue;
        m_progress.setAbonentNames(receivers);
        m_progress.setHeaderSize(message.recordSize());
        m_progress.setTotalSize(message.totalSize);
        break;
    case CPacketMessageSendingResponse::AnswerHeld:
        m_host.markUseful();
        m_progress.setAbonentNames(receivers);
        if (!mayGoOn(true))
            break;
        emit _CTransportIpcProxy::instance()->messageProgress(id, receivers, 100, m_progress.transit(), m_message->level());
        sendTransitInfo();
        break;
    case CPacketMessageSendingResponse::AnswerOwnMessage:
        m_record.pause(QString());
        skipMessage();
        break;
    case CPacketMessageSendingResponse::AnswerBusy:
        offerAgainLater();
        break;
    default:
        skipMessage();
        break;
    }
}

void COutgoingTransfer::sendRecord()
{
    if (!mayGoOn(false))
        return;
    const COrmixMessage& message = m_message->message;
    CPacketMessage packet;
    QString why;
    if (!Global::readWholeFile(message.filePath, &packet.record, &why)) {
        // Made unreadable to the relay's account since it was loaded: calling for it
        // again would never help.
        const QString unreadable = ReadAccess::problem(dirPath(), { MessageInfoFileName });
        if (!unreadable.isEmpty())
            m_record.pause(ReadAccess::pauseText(dirPath(), message.messageId, unreadable));
        m_host.log(QStringLiteral("Не удалось открыть файл сообщения '%1' для чтения: %2. Сообщение с id '%3' пропускается. "
                                  "Отправка пакета с внутренней ошибкой.")
                       .arg(message.filePath, why, message.messageId),
                   CTransferHost::ErrorCategory);
        skipMessage();
        sendInternalError();
        return;
    }
    packet.secrecy = m_message->level();
    m_host.writePacket(packet);
    m_state = AttachRequestDue;
    // The record has gone: it counts, as it does at the peer.
    m_progress.setHeaderSize(packet.record.size());
    m_progress.setTotalSize(message.totalSize);
}

void COutgoingTransfer::requestAttach()
{
    if (!mayGoOn(false))
        return;
    m_host.log(QStringLiteral("Отправляем запрос какое вложение передавать"), CTransferHost::AttachesCategory);
    m_host.writePacket(CPacketMessageAttachRequest());
    m_state = AttachRequested;
    m_host.restartAnswerTimer();
}

void COutgoingTransfer::onAttachResponse(const QString& name, qint64 position)
{
    m_host.markUseful();
    if (name.isEmpty()) {
        noteResumption(m_message->message.totalSize);
        if (!mayGoOn(true))
            return;
        m_host.log(QStringLiteral("Получен ответ на запрос передачи вложения. Сообщение полностью передано. Передача транзитной информации."),
                   CTransferHost::AttachesCategory);
        m_host.log(QStringLiteral("Сообщение полностью передано (RTT: %1 ms). Передача транзитной информации.").arg(m_host.answerElapsed()));
        sendTransitInfo();
        return;
    }
    m_host.log(QStringLiteral("Получен ответ на запрос передачи вложения (RTT: %1). Имя вложения: %2, позиция: %3")
                   .arg(m_host.answerElapsed())
                   .arg(name)
                   .arg(position),
               CTransferHost::AttachesCategory);
    const COrmixMessage& message = m_message->message;
    const QString& id = message.messageId;
    const int index = attachIndex(name);
    if (index < 0 || !answerFits(index, position)) {
        m_host.log(QStringLiteral("Собеседник запросил вложение '%1' с позиции %2, которое не согласуется с сообщением %3 (id: %4) "
                                  "и уже переданным: ответ поврежден. Сообщение пропускается при передаче. Отправка пакета с внутренней ошибкой.")
                       .arg(name)
                       .arg(position)
                       .arg(dirPath(), id),
                   CTransferHost::ErrorCategory);
        skipMessage();
        sendInternalError();
        return;
    }
    qint64 before = 0;
    for (int earlier = 0; earlier < index; ++earlier)
        before += message.attachments.at(earlier).storedSize;
    m_attachIndex = index;
    m_attachSize = message.attachments.at(index).storedSize;
    restartProgress(m_progress.abonentNames(), m_progress.headerSize() + before + position);
    noteResumption(m_progress.headerSize() + before + position);

    // Only a regular file is sent: a link or a pipe in its place is never opened.
    m_filePath = message.dir().filePath(QStringLiteral("files/%1").arg(name));
    const QString openError = Global::openRegularFile(m_file, m_filePath, QIODevice::ReadOnly);
    if (!openError.isEmpty() || m_file.size() != m_attachSize) {
        // Missing, changed or made unreadable to the relay's account since it was loaded.
        const QString problem = CAbonentQueues::attachProblem(message, message.attachments.at(index));
        if (!problem.isEmpty())
            m_record.pause(problem);
        if (!openError.isEmpty())
            m_host.log(QStringLiteral("Не удалось открыть файл вложения '%1' сообщения %2 (id: %3) для чтения. %4. Сообщение пропускается при передаче. "
                                      "Отправка пакета с внутренней ошибкой.")
                           .arg(m_filePath, dirPath(), id, openError),
                       CTransferHost::ErrorCategory);
    } else if (!m_file.seek(position)) {
        m_host.log(QStringLiteral("Не удалось сменить позицию в файле вложения '%1' сообщения %2 (id: %3) на %4. Размер файла %5. "
                                  "Сообщение пропускается при передаче. Отправка пакета с внутренней ошибкой.")
                       .arg(m_filePath, dirPath(), id)
                       .arg(position)
                       .arg(m_file.size()),
                   CTransferHost::ErrorCategory);
    } else {
        m_state = SendingParts;
        sendPart(true);
        return;
    }
    skipMessage();
    sendInternalError();
}

// Once per resumed transfer, at the peer's first answer about attachments: the byte
// of the message its part ends at.
void COutgoingTransfer::noteResumption(qint64 byte)
{
    if (!std::exchange(m_resuming, false))
        return;
    const COrmixMessage& message = m_message->message;
    const QString text = QStringLiteral("У получателя '%1' уже есть часть сообщения с id '%2': передача продолжается с байта %3 из %4")
                             .arg(m_host.peerName(), message.messageId)
                             .arg(byte)
                             .arg(message.totalSize);
    m_host.log(text);
    m_host.workLog(CAbstractManagerOwner::WorkLogPlain, text);
}

// Whether the message may go on: a pause stops it before anything more of it is sent,
// and the parts already on the line are all that leave.
bool COutgoingTransfer::mayGoOn(bool whole)
{
    if (m_record.goesOn(whole))
        return true;
    resetTransfer(QStringLiteral("Сообщение поставлено на паузу. Сброс передачи текущего сообщения."));
    return false;
}

// Every recheck interval: a deleted message stops, and so does one that more urgent
// work overtakes, unless little of its attachment is left. A pause stops it before the
// next part (sendPart).
void COutgoingTransfer::sendPartsStep()
{
    if (m_checkTimer.hasExpired(m_recheckInterval)) {
        m_checkTimer.start();
        if (m_attachSize - m_file.pos() >= m_smallSize) {
            if (m_message->deleted) {
                resetTransfer(QStringLiteral("Передаваемое сообщение было удалено. Сброс передачи текущего сообщения."));
                return;
            }
            if (m_queues->needAbortDataTransmittion(m_host.peerFilteredName(), m_message, m_skipped + m_busyMessages)) {
                resetTransfer(QStringLiteral("Обнаружена более приоритетная цель для передачи. Сброс передачи текущего сообщения."));
                return;
            }
        }
    }
    sendPart(false);
}

// One part as large as the channel takes now. A file that no longer has the size the
// message records is never sent on: the message is paused instead.
void COutgoingTransfer::sendPart(bool first)
{
    const int space = m_host.freeWriteSpace();
    if (space <= 0)
        return;
    const qint64 position = m_file.pos();
    const qint64 wanted = qMin<qint64>(qMin(space, MaxPartSize), m_attachSize - position);
    CPacketMessageAttach packet;
    packet.part = m_file.read(wanted);
    if (packet.part.size() != wanted || m_file.size() != m_attachSize) {
        const MessageAttach& attach = m_message->message.attachments.at(m_attachIndex);
        const QString problem = CAbonentQueues::attachProblem(m_message->message, attach);
        m_record.pause(problem.isEmpty() ? CAbonentQueues::changedAttachText(m_message->message, attach.name) : problem);
        resetTransfer(QStringLiteral("Вложение '%1' изменилось во время передачи. Сброс передачи текущего сообщения.")
                          .arg(m_filePath));
        return;
    }
    packet.last = position + wanted >= m_attachSize;
    if (!mayGoOn(packet.last && m_attachIndex == m_message->message.attachments.size() - 1))
        return;
    m_progress.addTransmitted(wanted, true);
    const QString name = QFileInfo(m_filePath).fileName();
    const QString last = packet.last ? LastPartText : QString();
    if (first)
        m_host.log(QStringLiteral("Отправляем часть вложения '%1', размером %2, позиция %3, %4").arg(name).arg(wanted).arg(position).arg(last),
                   CTransferHost::AttachesCategory);
    else
        m_host.log(QStringLiteral("Отправляем часть вложения '%1', размером %2, позиция %3, общий размер %4, %5")
                       .arg(name)
                       .arg(wanted)
                       .arg(position)
                       .arg(m_attachSize)
                       .arg(last),
                   CTransferHost::AttachesCategory);
    m_host.writePacket(packet);
    if (packet.last) {
        m_file.close();
        m_state = AttachRequestDue;
        m_nextAttach = m_attachIndex + 1;
    }
}

// The attachment of the message under that name, or -1. Only a file of the message
// itself is ever opened for the peer.
int COutgoingTransfer::attachIndex(const QString& name) const
{
    const QList<MessageAttach>& attachments = m_message->message.attachments;
    for (int index = 0; index < attachments.size(); ++index) {
        if (attachments.at(index).name == name)
            return index;
    }
    return -1;
}

// The peer asks for the attachments in list order, each from what it holds: never for
// one sent whole on this transfer, never from its end or beyond (an empty one from 0).
bool COutgoingTransfer::answerFits(int index, qint64 position) const
{
    const qint64 size = m_message->message.attachments.at(index).storedSize;
    return index >= m_nextAttach && position >= 0 && (position < size || position == 0);
}

// Stops the transfer; the peer keeps its part and the progress stays for the next try.
void COutgoingTransfer::resetTransfer(const QString& text)
{
    m_host.log(text);
    m_host.workLog(CAbstractManagerOwner::WorkLogPlain, text);
    m_record.saveProgress();
    dropMessage();
    m_state = Idle;
    m_checkTimer.invalidate();
    m_host.writePacket(CPacketMessageReset());
}

void COutgoingTransfer::sendTransitInfo()
{
    CPacketMessageTransitInfo packet;
    m_deliveryReceivers = m_queues->filteredReceivers(m_host.peerFilteredName(), m_message.data());
    {
        CDaemonLocker lock(m_owner->mutex());
        packet.route = m_message->transmitInfo.transitFilteredReceivers;
    }
    if (m_message->dirType == MessageDirTransit)
        packet.route << m_queues->ownFilteredName();
    packet.receivers = m_deliveryReceivers;
    // The peer places the message only once everything it was sent arrived intact,
    // however seldom checks are due otherwise: a peer of an older version, which
    // places it at once, under the check before it; this version under the check after.
    m_host.checkSentPackets();
    m_host.writePacket(packet);
    if (CSettings().debugTransportTransit())
        m_host.log(QStringLiteral("Получатели '%1'; маршрут сообщения '%2'")
                       .arg(packet.receivers.join(QStringLiteral("', '")), packet.route.join(QStringLiteral("', '"))),
                   CTransferHost::ErrorCategory);
    m_state = TransitInfoSent;
    m_host.restartAnswerTimer();
}

void COutgoingTransfer::onTransitInfoConfirmation(bool asInput)
{
    m_host.log(QStringLiteral("Получено подтверждение получения транзитной информации. Сообщение с id '%1' полностью передано. %2.")
                   .arg(m_message->message.messageId,
                        asInput ? QStringLiteral("Получатель принял данное сообщение как входящее")
                                : QStringLiteral("Получатель отверг данное сообщение как входящее")));
    markOutputMessageAsDelivered(asInput);
    m_state = Idle;
    m_host.stopAnswerTimer();
}

// Not offered again on this connection (on a kept one, until the next recheck).
void COutgoingTransfer::skipMessage()
{
    m_skipped << m_message->message.messageId;
    dropMessage();
    m_state = Idle;
}

// The peer takes the message over another connection now: one that is ending (calls
// that crossed) or another channel. It is offered again at the next recheck.
void COutgoingTransfer::offerAgainLater()
{
    m_busyMessages << m_message->message.messageId;
    dropMessage();
    m_state = Idle;
    m_checkTimer.start();
}

void COutgoingTransfer::dropMessage()
{
    m_record.noteWholeOnLine(false);
    m_message.clear();
    m_resuming = false;
    m_file.close();
    m_progress.clear();
    m_deliveryReceivers.clear();
}

// Tells the peer to abandon its incoming transfer.
void COutgoingTransfer::sendInternalError()
{
    CPacketError packet;
    packet.whileReceiving = false;
    m_host.writePacket(packet);
}

void COutgoingTransfer::restartProgress(const QStringList& receivers, qint64 transmitted)
{
    const qint64 header = m_progress.headerSize();
    const qint64 total = m_progress.totalSize();
    m_progress.clear();
    m_progress.setAbonentNames(receivers);
    m_progress.setHeaderSize(header);
    m_progress.setTotalSize(total);
    m_progress.addTransmitted(transmitted, false);
}

// The level whose logs hear of the message or task in hand; -1 with none.
int COutgoingTransfer::workLevel() const
{
    if (m_message)
        return m_message->level();
    return m_task ? m_task->level() : -1;
}

QString COutgoingTransfer::dirPath() const
{
    return m_message->message.dir().absolutePath();
}

// The peer confirmed the transit information of a message sent over this connection.
// The delivery is on disk before anything else is told.
void COutgoingTransfer::markOutputMessageAsDelivered(bool asInput)
{
    const CAbonentQueues::TransmitMessagePtr message = m_message;
    const QString id = message->message.messageId;
    const bool transit = m_progress.transit();
    m_host.reportMessage(QStringLiteral("Сообщение id: %1 полностью передано").arg(id));
    m_host.markUseful();
    const QStringList tasks = m_delivery.record(message, m_host.peerName(), asInput, m_deliveryReceivers);
    for (const QString& path : tasks)
        m_queues->loader()->newTask(path);
    {
        CDaemonLocker lock(m_owner->mutex());
        m_queues->dataTransmitted(m_host.peerFilteredName(), message);
    }
    emit _CTransportIpcProxy::instance()->messageProgress(id, m_progress.abonentNames(), 100, transit,
                                                          message->level());
    dropMessage();
    emit _CTransportIpcProxy::instance()->updateMessage(id, transit, message->level());
}
