#include "cincomingtransfer.h"

#include "_ctransportipcproxy.h"
#include "cabstractmanagerowner.h"
#include "cconnectionregisters.h"
#include "ctaskrouter.h"
#include "cdaemonlocker.h"
#include "cloglevelscope.h"
#include "cqueueloader.h"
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
#include "ctransferhost.h"
#include "ctransportprotocol.h"
#include "cverifiedlength.h"
#include "freespace.h"
#include "global.h"
#include "globalfiledescriptors.h"

#include <QMutex>
#include <QSet>

#include <utility>

namespace {

// A write that fails with less room than one attachment part (at most about 1 MiB)
// left on the level's disk failed because the disk is full.
const qint64 FullDiskRoom = 1 << 20;

// One record from a peer is expanded and read at a time, whichever connection sent it,
// so that the expanded bytes of several never stand in memory at once.
QMutex& peerRecordTurn()
{
    static QMutex turn;
    return turn;
}

} // namespace

CIncomingTransfer::CIncomingTransfer(CTransferHost& host, CAbonentQueues* queues, CConnectionRegisters* registers,
                                     CTaskRouter* router, CAbstractManagerOwner* owner)
    : m_host(host)
    , m_queues(queues)
    , m_registers(registers)
    , m_router(router)
    , m_owner(owner)
    , m_part(host, queues, owner)
    , m_placer(host, queues, owner)
{
}

bool CIncomingTransfer::holdsInvariants() const
{
    if (m_state == Idle)
        return !m_message && m_receivingId.isEmpty() && !m_part.isWriting();
    if (m_receivingId.isEmpty())
        return false;
    if (m_state == OfferAccepted)
        return !m_message;
    return m_message && m_part.isWriting() == (m_state == ReceivingParts);
}

void CIncomingTransfer::reset()
{
    m_state = Idle;
    m_message.clear();
    m_progress.clear();
    m_receivingId.clear();
    m_passingOver = false;
    m_resuming = false;
}

// The connection ends: what a matched check covered stays for a later resumption.
void CIncomingTransfer::stop(bool working)
{
    const CLogLevelScope scope(workLevel());
    dropUnverified();
    if (working && m_state != Idle)
        saveProgress();
    abandon();
    m_progress.clear();
}

void CIncomingTransfer::step()
{
    const CLogLevelScope scope(workLevel());
    if (m_state == Copying)
        followPlacing(m_placer.copyStep());
    else if (m_state == Finishing)
        followPlacing(m_placer.finishStep());
}

bool CIncomingTransfer::handlePacket(const CPacket& packet)
{
    const CLogLevelScope scope(workLevel());
    if (passesOver(packet))
        return true;
    switch (packet.type()) {
    case CPacketMessageSendingRequest::Type:
        if (m_state != Idle)
            return false;
        onOffer(packet);
        return true;
    case CPacketMessage::Type:
        if (m_state != OfferAccepted)
            return false;
        onMessageRecord(packet);
        return true;
    case CPacketMessageReset::Type:
        if (m_state == Idle)
            return false;
        onReset();
        return true;
    case CPacketMessageTransitInfo::Type:
        if (m_state != WaitingTransitInfo)
            return false;
        onTransitInfo(static_cast<const CPacketMessageTransitInfo&>(packet));
        return true;
    case CPacketMessageAttachRequest::Type:
        if (m_state != RecordStored)
            return false;
        onAttachRequest();
        return true;
    case CPacketMessageAttach::Type:
        if (m_state != ReceivingParts)
            return false;
        onAttachPart(packet);
        return true;
    case CPacketTask::Type:
        onTask(packet);
        return true;
    default:
        return false;
    }
}

void CIncomingTransfer::failedAtPeer()
{
    const CLogLevelScope scope(workLevel());
    dropUnverified();
    abandon();
}

// After this side gave a transfer up, the peer goes on with it until it hears so: what
// it sends for it meanwhile is no protocol error.
bool CIncomingTransfer::passesOver(const CPacket& packet)
{
    if (!m_passingOver)
        return false;
    switch (packet.type()) {
    case CPacketMessage::Type:
    case CPacketMessageReset::Type:
    case CPacketMessageTransitInfo::Type:
    case CPacketMessageAttachRequest::Type:
    case CPacketMessageAttach::Type:
        m_host.log(QStringLiteral("Пропускаем пакет %1 прерванного приема сообщения").arg(packet.type()), CTransferHost::AttachesCategory);
        return true;
    default:
        return false;
    }
}

void CIncomingTransfer::keepVerified()
{
    if (holdsPart())
        m_part.keepVerified(m_state == WaitingTransitInfo);
}

void CIncomingTransfer::dropUnverified()
{
    const CLogLevelScope scope(workLevel());
    if (!holdsPart())
        return;
    if (m_state == ReceivingParts)
        m_state = RecordStored;
    qint64 cut = 0;
    if (m_part.dropUnverified(&cut)) {
        m_progress.addTransmitted(-cut, false);
        return;
    }
    m_message.clear();
    m_state = OfferAccepted;
}

// A message whose part lies in "incomplete/", received here and not yet being placed.
bool CIncomingTransfer::holdsPart() const
{
    return m_part.holds() && m_message && m_message->dirType == MessageDirIncomplete && !m_message->deleted
        && (m_state == RecordStored || m_state == ReceivingParts || m_state == WaitingTransitInfo);
}

void CIncomingTransfer::onOffer(const CPacket& packet)
{
    const auto& offer = static_cast<const CPacketMessageSendingRequest&>(packet);
    m_passingOver = false;
    m_state = OfferAccepted;
    m_message.clear();
    m_progress.clear();
    m_host.peerWorkFound();
    m_offeredSecrecy = offer.secrecy;
    m_offeredSize = offer.size;
    const CLogLevelScope scope(workLevel());
    m_host.report(QStringLiteral("Получен запрос на прием сообщения с id '%1' секретностью %2 размером %3 от абонента '%4'")
                      .arg(offer.messageId, QString::number(offer.secrecy), Global::sizeToString(offer.size), m_host.peerName()));
    // No sender offers a negative size; taken as it is, it would pass the space check.
    if (offer.size < 0) {
        fail(QStringLiteral("Недопустимый размер %1 в запросе на прием сообщения с id '%2' от абонента '%3'. Отправка пакета с внутренней ошибкой.")
                 .arg(QString::number(offer.size), offer.messageId, m_host.peerName()));
        m_host.addError();
        return;
    }
    // A message is received, resumed and placed under its id: an offer without one names nothing.
    if (offer.messageId.isEmpty()) {
        fail(QStringLiteral("Запрос на прием сообщения без идентификатора от абонента '%1'. Отправка пакета с внутренней ошибкой.")
                 .arg(m_host.peerName()));
        m_host.addError();
        return;
    }
    CPacketMessageSendingResponse response;
    response.code = answerOffer(offer.secrecy, offer.messageId, offer.size);
    if (response.code >= CPacketMessageSendingResponse::AnswerNoSpace)
        m_state = Idle;
    m_host.writePacket(response);
}

int CIncomingTransfer::answerOffer(int secrecy, const QString& id, qint64 size)
{
    const QString sizeText = Global::sizeToString(size);
    const bool levelServed = secrecy >= 0 && secrecy < m_owner->secrecyLevelsCount();
    if (!FreeSpace::hasRoomFor(levelServed ? secrecy : 0, size)) {
        m_host.report(QStringLiteral("Недостаточно места для приема сообщения id: '%1' размером %2 от абонента '%3'")
                          .arg(id, sizeText, m_host.peerName()),
                      CTransferHost::ErrorCategory, CAbstractManagerOwner::WorkLogWarning);
        return CPacketMessageSendingResponse::AnswerNoSpace;
    }
    if (!levelServed) {
        m_host.report(QStringLiteral("Невозможно принять сообщение с id '%1' размером %2 от абонента '%3' т.к. у нас нет такого уровня секретности сообщения %4")
                          .arg(id, sizeText, m_host.peerName(), QString::number(secrecy)),
                      CTransferHost::ErrorCategory, CAbstractManagerOwner::WorkLogError);
        return CPacketMessageSendingResponse::AnswerNoLevel;
    }
    if (!levelWritable(secrecy)) {
        m_host.report(QStringLiteral("Невозможно принять сообщение с id '%1' размером %2 от абонента '%3' т.к. не удалось произвести запись в каталог с секретностью %4")
                          .arg(id, sizeText, m_host.peerName(), QString::number(secrecy)),
                      CTransferHost::ErrorCategory, CAbstractManagerOwner::WorkLogError);
        return CPacketMessageSendingResponse::AnswerNoAccess;
    }
    // Until the start has indexed input/, whether the message is here already cannot be told.
    if (m_queues->indexingInput()) {
        m_host.report(QStringLiteral("Отвечаем что заняты: входящие сообщения еще загружаются"));
        return CPacketMessageSendingResponse::AnswerBusy;
    }
    if (!m_registers->addReceivingMessage(id)) {
        m_host.report(QStringLiteral("Данное сообщение уже принимается в данный момент от другого абонента или по другому каналу"));
        return CPacketMessageSendingResponse::AnswerBusy;
    }
    m_receivingId = id;
    return answerHeldMessage(id);
}

// A folder that turns unwritable later fails the record's write with its own error.
bool CIncomingTransfer::levelWritable(int secrecy)
{
    const unsigned bit = 1u << secrecy;
    if (!(m_writableLevels & bit) && Global::checkLevelAccess(secrecy))
        m_writableLevels |= bit;
    return m_writableLevels & bit;
}

// The id is in the receiving list: whether a part or the whole of it is here already.
int CIncomingTransfer::answerHeldMessage(const QString& id)
{
    CAbonentQueues::TransmitMessagePtr held;
    {
        CDaemonLocker lock(m_owner->mutex());
        held = m_queues->messageById(id);
        if (!held)
            held = m_queues->inputMessageById(id);
    }
    if (!held) {
        m_host.report(QStringLiteral("Отвечаем что готовы к приему"));
        return CPacketMessageSendingResponse::AnswerReady;
    }
    if (held->level() != m_offeredSecrecy) {
        refuseIdOfAnotherLevel(id, held->level());
        abandon();
        return CPacketMessageSendingResponse::AnswerNoLevel;
    }
    switch (held->dirType) {
    case MessageDirIncomplete:
        if (!m_part.resume(held)) {
            abandon();
            return CPacketMessageSendingResponse::AnswerBusy;
        }
        m_message = held;
        m_state = RecordStored;
        beginMessage();
        // The operator reads from which byte once the first request finds it.
        m_host.log(QStringLiteral("У нас есть часть этого сообщения, ожидаем продолжения"));
        m_resuming = true;
        return CPacketMessageSendingResponse::AnswerResume;
    case MessageDirTransit:
    case MessageDirInput:
        m_message = held;
        m_state = WaitingTransitInfo;
        m_host.report(QStringLiteral("У нас уже есть данное сообщение в каталоге '%1'. Ожидаем транзитную информацию.")
                          .arg(messageDirTypeName(held->dirType, 0, true, 0)));
        return CPacketMessageSendingResponse::AnswerHeld;
    default:
        abandon();
        m_host.report(QStringLiteral("Нам пытаются передать наше же исходящее сообщение. Возможно в сети есть зацикленный транзитный маршрут."),
                      CTransferHost::ProtocolCategory, CAbstractManagerOwner::WorkLogWarning);
        return CPacketMessageSendingResponse::AnswerOwnMessage;
    }
}

// The same id under another level: nothing of the peer's goes into that folder. That
// both levels have the id is said only in the higher one's logs; the offered level, when
// it is the lower, hears that the id is taken and nothing of the other level.
void CIncomingTransfer::refuseIdOfAnotherLevel(const QString& id, int heldLevel)
{
    if (m_offeredSecrecy < heldLevel)
        m_host.report(QStringLiteral("Невозможно принять сообщение с id '%1' от абонента '%2' т.к. такой id уже занят")
                          .arg(id, m_host.peerName()),
                      CTransferHost::ErrorCategory, CAbstractManagerOwner::WorkLogError);
    const CLogLevelScope scope(qMax(heldLevel, m_offeredSecrecy));
    m_host.report(QStringLiteral("Невозможно принять сообщение с id '%1' секретностью %2 от абонента '%3' т.к. у нас есть сообщение с таким id секретностью %4")
                      .arg(id, QString::number(m_offeredSecrecy), m_host.peerName(), QString::number(heldLevel)),
                  CTransferHost::ErrorCategory, CAbstractManagerOwner::WorkLogError);
}

void CIncomingTransfer::onMessageRecord(const CPacket& packet)
{
    const auto& record = static_cast<const CPacketMessage&>(packet);
    m_host.log(QStringLiteral("Получен пакет с сообщением секретностью %1").arg(record.secrecy));
    const QString error = storeRecord(record.secrecy, record.record);
    if (!error.isEmpty()) {
        m_host.log(QStringLiteral("Ошибка при записи сообщения. %1. Отправка пакета с внутренней ошибкой.").arg(error));
        if (!reportFullDisk(Global::incompleteMessagesDir(m_offeredSecrecy).absolutePath()))
            m_host.workLog(CAbstractManagerOwner::WorkLogError, QStringLiteral("Сообщение с id '%1' от абонента '%2' не принято. %3")
                                                                    .arg(m_receivingId, m_host.peerName(), error));
        refusePeer();
        return;
    }
    m_part.begin(m_message);
    m_state = RecordStored;
    beginMessage();
}

// Read and checked outside the daemon mutex, one peer's record at a time, before
// anything is written; then written into a new folder of "incomplete/" and handed to
// the manager. The error text or empty; a record that is not the offered message
// leaves nothing behind.
QString CIncomingTransfer::storeRecord(int secrecy, const QByteArray& bytes)
{
    if (secrecy != m_offeredSecrecy)
        return QStringLiteral("Секретность сообщения %1 не совпадает с заявленной %2").arg(secrecy).arg(m_offeredSecrecy);
    QString error;
    const QString path = CReceivedMessagePlacer::reserveFolder(Global::incompleteMessagesDir(secrecy), &error);
    if (path.isEmpty())
        return error.isEmpty() ? QStringLiteral("Не удалось подобрать имя для каталога принимаемого сообщения") : error;
    const QDir folder(path);
    COrmixMessage record;
    record.filePath = folder.absoluteFilePath(MessageInfoFileName);
    {
        QMutexLocker turn(&peerRecordTurn());
        error = record.readPeerRecord(bytes);
    }
    if (error.isEmpty())
        error = checkRecord(record, secrecy);
    if (error.isEmpty())
        error = writeRecord(folder, bytes);
    if (error.isEmpty()) {
        CDaemonLocker lock(m_owner->mutex());
        m_message = m_queues->loader()->addIncompleteMessage(record);
        if (!m_message)
            error = QStringLiteral("Не удалось загрузить только что записанное сообщение. %1").arg(path);
    }
    if (!error.isEmpty())
        Global::removeTree(path);
    return error;
}

// The record's bytes as the peer sent them, and the part's owner beside them before the
// record takes its name. Neither is flushed here: a part is kept past a reception only
// once a check's count is saved, and they go to the disk before it (CReceivedPart), or
// with the message folder when it is placed. A part a power loss leaves without them
// has no count either, and goes at the next start.
QString CIncomingTransfer::writeRecord(const QDir& folder, const QByteArray& bytes) const
{
    const QString newName = MessageInfoFileName + QStringLiteral(".new");
    // Reached once for the record, its owner and the rename.
    const Platform::FolderHandle held = Global::openDataFolder(folder);
    QString error = writeNewFile(held, folder, newName, bytes);
    if (error.isEmpty())
        error = writeNewFile(held, folder, TransmitInfoFileName, ownerRecord());
    if (error.isEmpty() && !held.rename(QFile::encodeName(newName), held, QFile::encodeName(MessageInfoFileName)))
        error = QStringLiteral("Не удалось переименовать файл '%1'. %2").arg(folder.absoluteFilePath(newName), qt_error_string(errno));
    return error;
}

// A file of a folder made for this reception, which nobody else names yet.
QString CIncomingTransfer::writeNewFile(const Platform::FolderHandle& held, const QDir& folder, const QString& name,
                                        const QByteArray& bytes)
{
    const QString path = folder.absoluteFilePath(name);
    QFile file;
    const QString openError = held.isOpen()
        ? Global::openRegularFile(file, held, QFile::encodeName(name), QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)
        : qt_error_string(errno);
    if (!openError.isEmpty())
        return QStringLiteral("Не удалось открыть файл '%1' для записи. %2").arg(path, openError);
    Global::setFilePermissions(file.handle(), path);
    if (file.write(bytes) != bytes.size())
        return QStringLiteral("Не удалось записать файл '%1'. %2").arg(path, file.errorString());
    return QString();
}

QByteArray CIncomingTransfer::ownerRecord() const
{
    CTransmitInfo owner;
    owner.messageId = m_receivingId;
    owner.addInfo(m_host.peerFilteredName(), 0, CTransmitInfo::Info::NotTransmitted);
    // Tells the next start that the part is of this version, though no check covered it yet.
    CVerifiedLength::markReception(owner);
    return owner.bytes();
}

QString CIncomingTransfer::checkRecord(const COrmixMessage& message, int secrecy) const
{
    if (message.messageId != m_receivingId)
        return QStringLiteral("Идентификатор сообщения '%1' не совпадает с заявленным '%2'").arg(message.messageId, m_receivingId);
    if (message.secrecy != secrecy)
        return QStringLiteral("Секретность сообщения %1 не совпадает с заявленной %2").arg(message.secrecy).arg(secrecy);
    // Each attachment is written up to its own size only: with the total as offered,
    // nothing is written past what the offer's space check allowed for.
    if (message.totalSize != m_offeredSize)
        return QStringLiteral("Размер сообщения %1 не совпадает с заявленным %2").arg(message.totalSize).arg(m_offeredSize);
    // The record's reader has refused every name that is not CMessage::isSafeAttachName.
    QSet<QString> names;
    for (const MessageAttach& attach : message.attachments) {
        if (names.contains(attach.name))
            return QStringLiteral("Вложение '%1' указано в сообщении дважды").arg(attach.name);
        names.insert(attach.name);
    }
    return QString();
}

void CIncomingTransfer::beginMessage()
{
    m_recordSize = m_message->message.recordSize();
    startProgress(m_recordSize);
}

void CIncomingTransfer::onAttachRequest()
{
    m_host.log(QStringLiteral("Получен запрос на следующее вложение"), CTransferHost::AttachesCategory);
    const CReceivedPart::Request request = m_part.nextRequest();
    startProgress(m_recordSize);
    m_progress.addTransmitted(request.whole, false);
    m_progress.addTransmitted(request.position, request.position > 0);
    if (!request.error.isEmpty()) {
        if (request.writing)
            failWriting(request.error);
        else
            fail(request.error);
        return;
    }
    if (std::exchange(m_resuming, false))
        m_host.report(QStringLiteral("У нас есть часть этого сообщения, ожидаем продолжения с байта %1 из %2")
                          .arg(m_recordSize + request.whole + request.position)
                          .arg(m_message->message.totalSize));
    CPacketMessageAttachResponse response;
    response.name = request.name;
    response.position = request.position;
    if (response.name.isEmpty()) {
        m_state = WaitingTransitInfo;
        m_host.log(QStringLiteral("Отправляем что сообщение принято полностью. Ожидаем транзитную информацию."), CTransferHost::AttachesCategory);
        m_host.log(QStringLiteral("Сообщение id '%1' полностью принято. Ожидаем транзитную информацию.").arg(m_receivingId));
    } else {
        m_state = ReceivingParts;
        m_host.log(QStringLiteral("Отправляем ожидаемое вложение для приема '%1' с позиции %2 (общий размер %3)")
                       .arg(response.name, QString::number(response.position), QString::number(request.size)),
                   CTransferHost::AttachesCategory);
    }
    m_host.writePacket(response);
}

void CIncomingTransfer::onAttachPart(const CPacket& packet)
{
    const auto& part = static_cast<const CPacketMessageAttach&>(packet);
    m_host.log(QStringLiteral("Получена часть вложения '%1', размером %2, %3")
                   .arg(QFileInfo(m_part.filePath()).fileName(), QString::number(part.part.size()),
                        part.last ? QStringLiteral("последний кусок") : QString()),
               CTransferHost::AttachesCategory);
    qint64 written = 0;
    bool past = false;
    QString error = m_part.append(part.part, &written, &past);
    m_progress.addTransmitted(written, written > 0);
    bool writing = !past;
    if (error.isEmpty() && part.last) {
        error = m_part.endAttachment(&writing);
        m_state = RecordStored;
    }
    if (!error.isEmpty()) {
        if (writing)
            failWriting(error);
        else
            fail(error);
        return;
    }
    if (messageDeleted()) {
        const QString text = QStringLiteral("Принимаемое сообщение было удалено. Разъединение.");
        m_host.endConnection(CTransportProtocol::ReasonIncomingDeleted, text, CAbstractManagerOwner::WorkLogWarning, text);
    }
}

// A part is placed only when every byte of it is the sender's: each attachment of the
// size its record gives, all of it covered by a matched hash check.
void CIncomingTransfer::onTransitInfo(const CPacketMessageTransitInfo& packet)
{
    const QString reason = m_message->dirType == MessageDirIncomplete ? m_part.unverifiedReason() : QString();
    if (!reason.isEmpty()) {
        const QString text = QStringLiteral("Транзитная информация сообщения с id '%1' получена, но принятые данные не подтверждены (%2): "
                                            "сообщение не размещается и будет дополучено. Отправка пакета с внутренней ошибкой.")
                                 .arg(m_receivingId, reason);
        m_host.workLog(CAbstractManagerOwner::WorkLogError, text);
        fail(text);
        return;
    }
    followPlacing(m_placer.start(m_message, m_receivingId, packet));
}

void CIncomingTransfer::onReset()
{
    m_host.report(QStringLiteral("Получен пакет с командой сброса передачи текущего сообщения"));
    dropUnverified();
    saveProgress();
    m_progress.clear();
    abandon();
}

void CIncomingTransfer::onTask(const CPacket& packet)
{
    {
        // Of a level the router finds out: heard in the highest level's logs only.
        const CLogLevelScope scope(m_owner->secrecyLevelsCount() - 1);
        m_host.report(QStringLiteral("Получен пакет с задачей"));
    }
    m_host.peerWorkFound();
    const CTaskRouter::Answer answer = m_router->taskReceived(m_host.peerFilteredName(), static_cast<const CPacketTask&>(packet).task);
    if (answer != CTaskRouter::Taken) {
        // The peer keeps the task: one wanting room comes again on a later connection.
        m_host.log(QStringLiteral("Задача не принята. Отправка пакета с внутренней ошибкой."), CTransferHost::ErrorCategory);
        writeError(answer == CTaskRouter::Never);
        return;
    }
    m_host.log(QStringLiteral("Отправляем подтверждение получения задачи"));
    m_host.writePacket(CPacketTaskConfirmation());
}

void CIncomingTransfer::startProgress(qint64 headerSize)
{
    m_progress.clear();
    m_progress.setMessage(m_receivingId, m_offeredSecrecy);
    m_progress.setAbonentNames({ m_host.peerFilteredName() });
    m_progress.setHeaderSize(headerSize);
    m_progress.setTotalSize(m_message ? m_message->message.totalSize : 0);
    m_progress.addTransmitted(headerSize, false);
}

// Only a partly received message keeps the peer's progress: an entry for the peer in a
// message held in "transit/" would send the message back to it.
void CIncomingTransfer::saveProgress()
{
    if (!m_message || m_message->dirType != MessageDirIncomplete || messageDeleted())
        return;
    const COrmixMessage& message = m_message->message;
    QString error;
    {
        CDaemonLocker lock(m_owner->mutex());
        CTransmitInfo& info = m_message->transmitInfo;
        const int percent = qMax(0, m_progress.percent());
        if (CTransmitInfo::Info* entry = info.info(m_host.peerFilteredName())) {
            entry->progress = percent;
        } else {
            if (info.infos().isEmpty())
                info.messageId = message.messageId;
            info.addInfo(m_host.peerFilteredName(), percent, CTransmitInfo::Info::NotTransmitted);
        }
        error = info.save(message.dir());
    }
    if (error.isEmpty())
        emit _CTransportIpcProxy::instance()->updateMessage(message.messageId, false, m_message->level());
    else
        m_host.log(QStringLiteral("Не удалось сохранить прогресс получения сообщения %1 (id: %2). %3")
                       .arg(message.dir().absolutePath(), message.messageId, error),
                   CTransferHost::ErrorCategory);
}

void CIncomingTransfer::followPlacing(CReceivedMessagePlacer::Step step)
{
    switch (step) {
    case CReceivedMessagePlacer::Copying:
        m_state = Copying;
        break;
    case CReceivedMessagePlacer::Finishing:
        m_state = Finishing;
        break;
    case CReceivedMessagePlacer::Placed:
        confirmTransitInfo();
        break;
    default:
        fail(m_placer.failure());
        break;
    }
}

void CIncomingTransfer::confirmTransitInfo()
{
    m_host.log(QStringLiteral("Отправляем подтверждение приема транзитной информации"));
    CPacketMessageTransitInfoConfirmation confirmation;
    confirmation.asInput = m_placer.takenAsInput();
    m_host.writePacket(confirmation);
    m_host.markUseful();
    m_message.clear(); // placed: nothing of it is cut back
    abandon();
    m_host.reportMessage(QStringLiteral("Сообщение полностью принято"));
}

// Logs the failure, tells the peer that this side could not take the message, and
// abandons it; what was received stays for a later attempt.
void CIncomingTransfer::fail(const QString& text)
{
    m_host.log(text, CTransferHost::ErrorCategory);
    refusePeer();
}

// A write into the message failed: when for want of room, the operator hears so now.
void CIncomingTransfer::failWriting(const QString& text)
{
    reportFullDisk(m_message->message.dir().absolutePath());
    fail(text);
}

// True, after the work-log line, when the disk that holds path has no room left.
bool CIncomingTransfer::reportFullDisk(const QString& path)
{
    const qint64 free = Global::availableDiskSpace(path);
    if (free < 0 || free >= FullDiskRoom)
        return false;
    m_host.workLog(CAbstractManagerOwner::WorkLogError,
                   QStringLiteral("Диск заполнен: сообщение с id '%1' от абонента '%2' не удалось записать (свободно %3). "
                                  "Прием прерван и будет продолжен, когда место освободится.")
                       .arg(m_receivingId, m_host.peerName(), Global::sizeToString(free)));
    return true;
}

// Tells the peer that this side could not take the message, and abandons it.
void CIncomingTransfer::refusePeer()
{
    writeError();
    dropUnverified();
    abandon();
    m_passingOver = true;
}

void CIncomingTransfer::writeError(bool forGood)
{
    CPacketError answer;
    answer.whileReceiving = true;
    answer.forGood = forGood;
    m_host.writePacket(answer);
}

void CIncomingTransfer::abandon()
{
    m_state = Idle;
    m_resuming = false;
    m_part.clear();
    m_placer.abort();
    if (!m_receivingId.isEmpty())
        m_registers->removeReceivingMessage(m_receivingId);
    m_receivingId.clear();
    m_message.clear();
}

// The level whose logs hear of the message in hand: the offered one, when it is served,
// until its record is in; -1 with none.
int CIncomingTransfer::workLevel() const
{
    if (m_message)
        return m_message->level();
    const bool served = m_offeredSecrecy < m_owner->secrecyLevelsCount();
    return m_state == Idle || !served ? -1 : m_offeredSecrecy;
}

bool CIncomingTransfer::messageDeleted() const
{
    return m_message && m_message->deleted;
}
