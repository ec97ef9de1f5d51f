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
#include "filesync.h"
#include "freespace.h"
#include "global.h"
#include "globalfiledescriptors.h"
#include "globalformat.h"

#include <QMutex>
#include <QSet>

#include <sys/stat.h>

namespace {

QString filesPath(const QDir& folder)
{
    return folder.absoluteFilePath(QStringLiteral("files"));
}

// A write that fails with less room than one attachment part (at most about 1 MiB)
// left on the level's disk failed because the disk is full.
const qint64 FullDiskRoom = 1 << 20;
// Checked bytes of a whole message worth a flush of their record before it is placed.
const qint64 UnrecordedTail = 1 << 20;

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
    , m_placer(host, queues, owner)
{
}

bool CIncomingTransfer::holdsInvariants() const
{
    if (m_state == Idle)
        return !m_message && m_receivingId.isEmpty() && !m_file.isOpen();
    if (m_receivingId.isEmpty())
        return false;
    if (m_state == OfferAccepted)
        return !m_message;
    return m_message && m_file.isOpen() == (m_state == ReceivingParts);
}

void CIncomingTransfer::reset()
{
    m_state = Idle;
    m_message.clear();
    m_progress.clear();
    m_receivingId.clear();
    m_passingOver = false;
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
        followPlacing(m_placer.start(m_message, m_receivingId,
                                     static_cast<const CPacketMessageTransitInfo&>(packet)));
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

// The bytes are on the disk before the record that counts them: a killed daemon never
// keeps more than was checked. The check before the transit information of a whole
// message is recorded only when it covers much: the message is placed at once, and a
// kill in between costs a small message its resend, not a flush.
void CIncomingTransfer::keepVerified()
{
    if (!holdsPart())
        return;
    const qint64 held = m_wholeBytes + m_fileSize;
    if (m_recordVerified && held == m_verifiedBytes)
        return;
    const qint64 newlyVerified = held - (m_recordVerified ? m_verifiedBytes : 0);
    m_recordVerified = true;
    m_verifiedBytes = held;
    if (m_state == WaitingTransitInfo && newlyVerified < UnrecordedTail)
        return;
    if (m_file.isOpen() && !FileSync::syncFile(m_file)) {
        m_host.log(QStringLiteral("Не удалось сбросить на диск вложение '%1'. %2").arg(m_filePath, m_file.errorString()),
                   CTransferHost::ErrorCategory);
        return;
    }
    CVerifiedLength record;
    record.messageId = m_receivingId;
    record.verified = held;
    record.save(m_message->message.dir());
}

void CIncomingTransfer::dropUnverified()
{
    const CLogLevelScope scope(workLevel());
    if (!holdsPart())
        return;
    m_file.close();
    if (m_state == ReceivingParts)
        m_state = RecordStored;
    if (!m_recordVerified) {
        dropPart();
        return;
    }
    const CVerifiedLength::Cut cut = CVerifiedLength::cutBack(m_message->message, m_verifiedBytes);
    if (!cut.error.isEmpty())
        m_host.log(cut.error, CTransferHost::ErrorCategory);
    m_progress.addTransmitted(-cut.bytes, false);
    if (cut.files > 0)
        m_host.workLog(CAbstractManagerOwner::WorkLogWarning,
                       QStringLiteral("Данные, пришедшие после последней успешной проверки хешей, отброшены: %1 в %2; "
                                      "они будут приняты заново")
                           .arg(Global::countOf(cut.bytes, QStringLiteral("байт"), QStringLiteral("байта"), QStringLiteral("байт")),
                                Global::countOf(cut.files, QStringLiteral("принимаемом вложении"),
                                                QStringLiteral("принимаемых вложениях"), QStringLiteral("принимаемых вложениях"))));
}

// A message whose part lies in "incomplete/", received here and not yet being placed.
bool CIncomingTransfer::holdsPart() const
{
    return m_message && m_message->dirType == MessageDirIncomplete && !m_message->deleted
        && (m_state == RecordStored || m_state == ReceivingParts || m_state == WaitingTransitInfo);
}

// No check covered the record: nothing of the message stays, and the peer sends it
// whole again.
void CIncomingTransfer::dropPart()
{
    const COrmixMessage& message = m_message->message;
    m_host.workLog(CAbstractManagerOwner::WorkLogWarning,
                   QStringLiteral("Принятые данные сообщения с id '%1' отброшены: ни одна проверка хешей не подтвердила его запись; "
                                  "оно будет принято заново")
                       .arg(message.messageId));
    if (!CVerifiedLength::removePart(message.dir()))
        m_host.log(QStringLiteral("Не удалось удалить каталог принимаемого сообщения %1").arg(message.dir().absolutePath()),
                   CTransferHost::ErrorCategory);
    {
        CDaemonLocker lock(m_owner->mutex());
        m_queues->removeIncompleteMessage(m_message);
    }
    if (!message.attachments.isEmpty())
        emit _CTransportIpcProxy::instance()->updateMessage(message.messageId, false, message.secrecy);
    m_message.clear();
    m_state = OfferAccepted;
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
    if (!Global::checkLevelAccess(secrecy)) {
        m_host.report(QStringLiteral("Невозможно принять сообщение с id '%1' размером %2 от абонента '%3' т.к. не удалось произвести запись в каталог с секретностью %4")
                          .arg(id, sizeText, m_host.peerName(), QString::number(secrecy)),
                      CTransferHost::ErrorCategory, CAbstractManagerOwner::WorkLogError);
        return CPacketMessageSendingResponse::AnswerNoAccess;
    }
    if (!m_registers->addReceivingMessage(id)) {
        m_host.report(QStringLiteral("Данное сообщение уже принимается в данный момент от другого абонента или по другому каналу"));
        return CPacketMessageSendingResponse::AnswerBusy;
    }
    m_receivingId = id;
    return answerHeldMessage(id);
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
    if (held->message.secrecy != m_offeredSecrecy) {
        // The same id under another level: nothing of the peer's goes into that folder.
        m_host.report(QStringLiteral("Невозможно принять сообщение с id '%1' от абонента '%2' т.к. у нас есть сообщение с таким id секретностью %3")
                          .arg(id, m_host.peerName(), QString::number(held->message.secrecy)),
                      CTransferHost::ErrorCategory, CAbstractManagerOwner::WorkLogError);
        abandon();
        return CPacketMessageSendingResponse::AnswerNoLevel;
    }
    switch (held->dirType) {
    case MessageDirIncomplete:
        if (!claimPart(held)) {
            abandon();
            return CPacketMessageSendingResponse::AnswerBusy;
        }
        m_message = held;
        m_state = RecordStored;
        beginMessage();
        // Every end of a reception left only checked bytes behind.
        m_recordVerified = true;
        m_verifiedBytes = CVerifiedLength::heldBytes(held->message);
        m_host.report(QStringLiteral("У нас есть часть этого сообщения, ожидаем продолжения"));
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

// A part is resumed only by the peer it came from, so that no byte of another's message
// joins it: that peer's name stands in the part's transfer record from its first byte
// on. A part without one (left by an older version) goes to the first peer to resume it.
bool CIncomingTransfer::claimPart(const CAbonentQueues::TransmitMessagePtr& held)
{
    const QString peer = m_host.peerFilteredName();
    const COrmixMessage& message = held->message;
    QString loadError;
    QString saveError;
    QStringList owners;
    {
        CDaemonLocker lock(m_owner->mutex());
        CTransmitInfo& info = held->transmitInfo;
        if (info.infos().isEmpty())
            loadError = ownerLoadFailure(info, message.dir());
        if (info.infos().isEmpty()) {
            info.messageId = message.messageId;
            info.addInfo(peer, 0, CTransmitInfo::Info::NotTransmitted);
            saveError = info.save(message.dir());
        }
        if (!info.info(peer)) {
            for (const CTransmitInfo::Info* entry : info.infos())
                owners << entry->receiver;
        }
    }
    if (!loadError.isEmpty())
        m_host.log(loadError, CTransferHost::ErrorCategory);
    if (!saveError.isEmpty())
        m_host.log(QStringLiteral("Не удалось сохранить прогресс получения сообщения %1 (id: %2). %3")
                       .arg(message.dir().absolutePath(), message.messageId, saveError),
                   CTransferHost::ErrorCategory);
    if (owners.isEmpty())
        return true;
    m_host.report(QStringLiteral("Часть сообщения с id '%1' принята от абонента '%2'; абонент '%3' не может продолжить ее прием")
                      .arg(message.messageId, owners.join(QStringLiteral("', '")), m_host.peerName()),
                  CTransferHost::ErrorCategory, CAbstractManagerOwner::WorkLogWarning);
    return false;
}

// Reads the part's transfer record into info: the error for the log, or empty. A
// missing or unusable record leaves info empty.
QString CIncomingTransfer::ownerLoadFailure(CTransmitInfo& info, const QDir& folder) const
{
    if (!folder.exists(TransmitInfoFileName))
        return QString();
    QString error = info.load(folder);
    if (error.isEmpty() && info.messageId != m_receivingId)
        error = QStringLiteral("Идентификатор '%1' не совпадает с идентификатором сообщения '%2'").arg(info.messageId, m_receivingId);
    if (error.isEmpty())
        return QString();
    info.internalClear();
    return QStringLiteral("Не удалось прочесть, от кого принята часть сообщения %1: %2").arg(folder.absolutePath(), error);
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
    if (!m_message->message.attachments.isEmpty())
        emit _CTransportIpcProxy::instance()->newMessage(MessageDirIncomplete, m_message->message.dir().absolutePath());
    m_state = RecordStored;
    beginMessage();
    m_recordVerified = false;
    m_verifiedBytes = 0;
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

// The record's bytes as the peer sent them, flushed, and the part's owner beside them
// before the record takes its name.
QString CIncomingTransfer::writeRecord(const QDir& folder, const QByteArray& bytes) const
{
    const QString infoPath = folder.absoluteFilePath(MessageInfoFileName);
    const QString newPath = infoPath + QStringLiteral(".new");
    QFile file;
    const QString openError = Global::openRegularFile(file, newPath, QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered);
    if (!openError.isEmpty())
        return QStringLiteral("Не удалось открыть файл '%1' для записи. %2").arg(newPath, openError);
    Global::setFilePermissions(file.handle(), newPath);
    if (file.write(bytes) != bytes.size() || !FileSync::syncFile(file))
        return QStringLiteral("Не удалось записать файл '%1'. %2").arg(newPath, file.errorString());
    file.close();
    QString error = saveOwner(folder);
    if (error.isEmpty() && !Global::renameEntry(newPath, infoPath))
        error = QStringLiteral("Не удалось переименовать файл '%1'. %2").arg(newPath, qt_error_string(errno));
    return error;
}

QString CIncomingTransfer::saveOwner(const QDir& folder) const
{
    CTransmitInfo owner;
    owner.messageId = m_receivingId;
    owner.addInfo(m_host.peerFilteredName(), 0, CTransmitInfo::Info::NotTransmitted);
    return owner.save(folder);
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
    m_nextAttach = 0;
    m_wholeBytes = 0;
    m_fileSize = 0;
    startProgress(m_recordSize);
}

void CIncomingTransfer::onAttachRequest()
{
    m_host.log(QStringLiteral("Получен запрос на следующее вложение"), CTransferHost::AttachesCategory);
    const COrmixMessage& message = m_message->message;
    startProgress(m_recordSize);
    m_progress.addTransmitted(m_wholeBytes, false);
    const QDir folder = message.dir();
    CPacketMessageAttachResponse response;
    m_fileSize = 0;
    for (; m_nextAttach < message.attachments.size(); ++m_nextAttach) {
        const MessageAttach& attach = message.attachments.at(m_nextAttach);
        const QString path = filesPath(folder) + QLatin1Char('/') + attach.name;
        // Of the entry itself: what is not a regular file there goes as a name and comes anew.
        struct stat file {};
        const bool exists = Global::entryStatus(path, &file);
        struct stat files {};
        if (!exists) {
            response.name = attach.name;
            if (!Global::entryStatus(filesPath(folder), &files))
                Global::makeNewFolder(filesPath(folder));
        } else if (!S_ISREG(file.st_mode) || file.st_size > attach.storedSize) {
            if (S_ISREG(file.st_mode))
                m_host.log(QStringLiteral("Вложение '%1' сообщения %2 (id: %3) весит %4 больше чем должен %5. ")
                               .arg(attach.name, folder.absolutePath(), message.messageId, QString::number(file.st_size),
                                    QString::number(attach.storedSize)),
                           CTransferHost::ErrorCategory);
            else
                m_host.log(QStringLiteral("На месте вложения '%1' сообщения %2 (id: %3) не обычный файл (%4): удаляется только имя")
                               .arg(attach.name, folder.absolutePath(), message.messageId, Global::entryKind(file.st_mode)),
                           CTransferHost::ErrorCategory);
            response.name = attach.name;
            if (!Global::removeTree(path) && !Global::removeTree(path))
                m_host.log(QStringLiteral("Не удалось удалить неправильный файл вложения '%1' сообщения %2 (id: %3). %4")
                               .arg(attach.name, folder.absolutePath(), message.messageId, qt_error_string(errno)),
                           CTransferHost::ErrorCategory);
        } else if (file.st_size < attach.storedSize) {
            response.name = attach.name;
            response.position = file.st_size;
            m_progress.addTransmitted(file.st_size, true);
        } else {
            m_progress.addTransmitted(file.st_size, false);
            m_wholeBytes += file.st_size;
            continue;
        }
        if (!openAttachment(path, response.position))
            return;
        m_expectedSize = attach.storedSize;
        break;
    }
    if (response.name.isEmpty()) {
        m_state = WaitingTransitInfo;
        m_host.log(QStringLiteral("Отправляем что сообщение принято полностью. Ожидаем транзитную информацию."), CTransferHost::AttachesCategory);
        m_host.log(QStringLiteral("Сообщение id '%1' полностью принято. Ожидаем транзитную информацию.").arg(m_receivingId));
    } else {
        m_state = ReceivingParts;
        m_host.log(QStringLiteral("Отправляем ожидаемое вложение для приема '%1' с позиции %2 (общий размер %3)")
                       .arg(response.name, QString::number(response.position), QString::number(m_expectedSize)),
                   CTransferHost::AttachesCategory);
    }
    m_host.writePacket(response);
}

// Opens the attachment for appending at position, which must be its size.
bool CIncomingTransfer::openAttachment(const QString& path, qint64 position)
{
    struct stat entry {};
    const bool existed = Global::entryStatus(path, &entry);
    m_filePath = path;
    const QString openError = Global::openRegularFile(m_file, path, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    if (!openError.isEmpty()) {
        failWriting((existed ? QStringLiteral("Не удалось открыть файл вложения '%1' для дозаписи. %2. Отправка пакета с внутренней ошибкой.")
                             : QStringLiteral("Не удалось открыть файл вложения для записи '%1'. %2. Отправка пакета с внутренней ошибкой."))
                        .arg(path, openError));
        return false;
    }
    if (!existed)
        Global::setFilePermissions(m_file.handle(), path);
    m_fileSize = m_file.size();
    if (m_fileSize != position) {
        fail(QStringLiteral("Не удалось сменить позицию в файле '%1' на %2. Размер файла %3. %4. Отправка пакета с внутренней ошибкой.")
                 .arg(path, QString::number(position), QString::number(m_fileSize),
                      QStringLiteral("Файл изменился")));
        return false;
    }
    return true;
}

void CIncomingTransfer::onAttachPart(const CPacket& packet)
{
    const auto& part = static_cast<const CPacketMessageAttach&>(packet);
    const QString name = QFileInfo(m_filePath).fileName();
    m_host.log(QStringLiteral("Получена часть вложения '%1', размером %2, %3")
                   .arg(name, QString::number(part.part.size()), part.last ? QStringLiteral("последний кусок") : QString()),
               CTransferHost::AttachesCategory);
    // A part past the announced size would only fill the disk; the next attempt resumes.
    if (m_fileSize + part.part.size() > m_expectedSize) {
        fail(QStringLiteral("Часть вложения '%1' выходит за ожидаемый размер %2. Отправка пакета с внутренней ошибкой.")
                 .arg(m_filePath, QString::number(m_expectedSize)));
        return;
    }
    const qint64 offset = m_file.pos();
    const qint64 written = m_file.write(part.part);
    if (written > 0) {
        m_fileSize += written;
        m_progress.addTransmitted(written, true);
    }
    if (written != part.part.size()) {
        failWriting(QStringLiteral("Не удалось записать часть вложения в файл '%1'. %2. Отправка пакета с внутренней ошибкой.")
                        .arg(m_filePath, m_file.errorString()));
        return;
    }
    FileSync::startWriteback(m_file, offset, written);
    if (part.last)
        endAttachment();
    if (messageDeleted()) {
        const QString text = QStringLiteral("Принимаемое сообщение было удалено. Разъединение.");
        m_host.endConnection(CTransportProtocol::ReasonIncomingDeleted, text, CAbstractManagerOwner::WorkLogWarning, text);
    }
}

// The last part has come: the file goes to the disk, and its size is checked. The folder
// entry that names it goes with the folder, before the folder is placed.
void CIncomingTransfer::endAttachment()
{
    const QString path = m_filePath;
    if (!FileSync::syncFile(m_file)) {
        failWriting(QStringLiteral("Не удалось записать часть вложения в файл '%1'. %2. Отправка пакета с внутренней ошибкой.")
                        .arg(path, m_file.errorString()));
        return;
    }
    const qint64 size = m_file.size();
    m_file.close();
    m_state = RecordStored;
    if (size == m_expectedSize)
        return;
    const COrmixMessage& message = m_message->message;
    const QString name = QFileInfo(path).fileName();
    m_host.log(QStringLiteral("Получена последняя часть вложения '%1' в сообщении '%2' (id: %3), однако размер файла '%4' не совпадает с ожидаемым '%5'")
                   .arg(name, message.dir().absolutePath(), message.messageId, QString::number(size), QString::number(m_expectedSize)),
               CTransferHost::ErrorCategory);
    m_host.workLog(CAbstractManagerOwner::WorkLogWarning,
                                 QStringLiteral("Возможно вложение '%1' принято с ошибкой в сообщении '%2' (id: %3)")
                                     .arg(name, message.dir().absolutePath(), message.messageId));
    m_host.addError();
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
    m_host.report(QStringLiteral("Получен пакет с задачей"));
    m_host.peerWorkFound();
    if (!m_router->taskReceived(m_host.peerFilteredName(), static_cast<const CPacketTask&>(packet).task)) {
        // The peer keeps the task and offers it on a later connection.
        m_host.log(QStringLiteral("Задача не принята. Отправка пакета с внутренней ошибкой."), CTransferHost::ErrorCategory);
        writeError();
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
        emit _CTransportIpcProxy::instance()->updateMessage(message.messageId, false, message.secrecy);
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
    m_host.workLog(CAbstractManagerOwner::WorkLogPlain, QStringLiteral("Сообщение полностью принято"));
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

void CIncomingTransfer::writeError()
{
    CPacketError answer;
    answer.whileReceiving = true;
    m_host.writePacket(answer);
}

void CIncomingTransfer::abandon()
{
    m_state = Idle;
    m_file.close();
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
        return m_message->logLevel();
    const bool served = m_offeredSecrecy < m_owner->secrecyLevelsCount();
    return m_state == Idle || !served ? -1 : m_offeredSecrecy;
}

bool CIncomingTransfer::messageDeleted() const
{
    return m_message && m_message->deleted;
}
