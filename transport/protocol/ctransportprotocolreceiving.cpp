/*
 * Receiving side of the transport protocol as a state machine driven by m_incomingState. An offer
 * is checked by answerOffer and answerHeldMessage, which lead to a fresh receive, a resume or a
 * wait for transit info. A new record is stored and validated in "incomplete/". After that, each
 * attachment request picks the next missing or short file, and parts are appended to it until the
 * last one arrives. Transit info hands the message to m_placer, whose steps receivingStep drives
 * until it is placed and confirmed. The offered id is kept in the manager's receiving list from
 * answerOffer until abandonIncoming removes it, and abandonIncoming is called on every ending
 * path.
 */
#include "ctransportprotocol.h"

#include "_ctransportipcproxy.h"
#include "cabstractmanagerowner.h"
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
#include "cpackettask.h"
#include "cpackettaskconfirmation.h"
#include "csettings.h"
#include "filesync.h"
#include "global.h"
#include "globalfiles_p.h"
#include "globalformat.h"

#include <QSet>

// The receiving direction: answers the peer's offers and takes its work in. Nothing the
// peer sends picks a path: the record must name the offered message, and its attachment
// names must stay inside the folder's "files/".

namespace {

// The setting is in MiB and is read once on the first call; later changes to it are not seen. For
// example, a setting of 100 gives 104857600 bytes.
qint64 freeSpaceBuffer()
{
    static const qint64 value = qint64(CSettings().transportProtocolFreeSpaceBuffer()) * 1048576;
    return value;
}

// Attachments live under "files" in the message folder and are looked up there by their bare
// record name.
QString filesPath(const QDir& folder)
{
    return folder.absoluteFilePath(QStringLiteral("files"));
}

// True if any character is in the Unicode Cc category, such as NUL or a newline. An empty name
// gives false.
bool hasControlCharacter(const QString& name)
{
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

} // namespace

// Only clears the fields. Unlike abandonIncoming, it does not close m_incomingFile, abort the
// placer or take the id out of the manager's receiving list.
void CTransportProtocol::resetIncoming()
{
    m_incomingState = IncomingIdle;
    m_incomingMessage.clear();
    m_incomingProgress.clear();
    m_receivingMessageId.clear();
}

// The connection ends: what was received so far stays for a later resumption.
void CTransportProtocol::stopIncoming()
{
    // Progress is written only while the protocol is working and a message is in hand. Progress is
    // cleared after abandonIncoming, because abandonIncoming leaves it untouched.
    if (m_protocolState == StateWorking && m_incomingState != IncomingIdle)
        saveIncomingProgress();
    abandonIncoming();
    m_incomingProgress.clear();
}

// Advances placing by one step in the copying or finishing states and does nothing otherwise.
// followPlacing turns each step's result into the next state, a confirmation or a failure.
void CTransportProtocol::receivingStep()
{
    if (m_incomingState == IncomingCopying)
        followPlacing(m_placer.copyStep());
    else if (m_incomingState == IncomingFinishing)
        followPlacing(m_placer.finishStep());
}

// Returns false for an unknown type or for a type that arrives in the wrong state. Each message
// packet is taken in one state only, so the peer must follow the order: offer, record, attach
// requests and parts, then transit info.
bool CTransportProtocol::handleIncomingPacket(const CPacket& packet)
{
    switch (packet.type()) {
    case CPacketMessageSendingRequest::Type:
        // Only one incoming message is handled at a time, so a second offer while one is in
        // progress is refused.
        if (m_incomingState != IncomingIdle)
            return false;
        onOffer(packet);
        return true;
    case CPacketMessage::Type:
        if (m_incomingState != IncomingOfferAccepted)
            return false;
        onMessageRecord(packet);
        return true;
    case CPacketMessageReset::Type:
        // A reset has nothing to cancel when idle.
        if (m_incomingState == IncomingIdle)
            return false;
        onReset();
        return true;
    case CPacketMessageTransitInfo::Type:
        if (m_incomingState != IncomingWaitingTransitInfo)
            return false;
        // The placer takes the message, its id and the peer's transit info. Its first step may
        // already finish placing or fail.
        followPlacing(m_placer.start(m_incomingMessage, m_receivingMessageId,
                                     static_cast<const CPacketMessageTransitInfo&>(packet)));
        return true;
    case CPacketMessageAttachRequest::Type:
        if (m_incomingState != IncomingRecordStored)
            return false;
        onAttachRequest();
        return true;
    case CPacketMessageAttach::Type:
        if (m_incomingState != IncomingReceivingParts)
            return false;
        onAttachPart(packet);
        return true;
    // Tasks are taken in any incoming state and do not change it.
    case CPacketTask::Type:
        onTask(packet);
        return true;
    default:
        return false;
    }
}

// The peer's sending side gave up: the message may come again over any connection.
void CTransportProtocol::incomingFailedAtPeer()
{
    // Unlike onReset, no progress is saved before the message is dropped.
    abandonIncoming();
}

void CTransportProtocol::onOffer(const CPacket& packet)
{
    const auto& offer = static_cast<const CPacketMessageSendingRequest&>(packet);
    // The state is set to accepted before answering, so answerHeldMessage can move it on to a
    // resume or a transit-info wait, or abandonIncoming can set it back to idle.
    m_incomingState = IncomingOfferAccepted;
    m_incomingMessage.clear();
    m_incomingProgress.clear();
    m_peerNothingToSend = false;
    m_offeredSecrecy = offer.secrecy;
    m_offeredSize = offer.size;
    report(QStringLiteral("Получен запрос на прием сообщения с id '%1' секретностью %2 размером %3 от абонента '%4'")
               .arg(offer.messageId, QString::number(offer.secrecy), Global::sizeToString(offer.size), remoteAbonentName()));
    // No sender offers a negative size; taken as it is, it would pass the space check.
    if (offer.size < 0) {
        failIncoming(QStringLiteral("Недопустимый размер %1 в запросе на прием сообщения с id '%2' от абонента '%3'. Отправка пакета с внутренней ошибкой.")
                         .arg(QString::number(offer.size), offer.messageId, remoteAbonentName()));
        addError();
        return;
    }
    CPacketMessageSendingResponse response;
    response.code = answerOffer(offer.secrecy, offer.messageId, offer.size);
    // Every answer code at or above AnswerNoSpace is treated as a refusal, and the state goes back
    // to idle.
    if (response.code >= AnswerNoSpace)
        m_incomingState = IncomingIdle;
    write(response);
}

// The checks run in a fixed order: space, level, write access, then whether the id is busy. The
// first check that fails decides the answer.
int CTransportProtocol::answerOffer(int secrecy, const QString& id, qint64 size)
{
    const QString sizeText = Global::sizeToString(size);
    // A level is served only when it lies in [0, secrecyLevelsCount()).
    const bool levelServed = secrecy >= 0 && secrecy < m_owner->secrecyLevelsCount();
    // An unserved level is measured on level 0's folder, so the space check still has a real path
    // to look at.
    const qint64 available = Global::availableDiskSpace(Global::levelDataDir(levelServed ? secrecy : 0).absolutePath());
    // A negative value means the space could not be read. For example, with 500 MiB free and a 100
    // MiB buffer, offers up to 400 MiB pass and a 450 MiB offer gets AnswerNoSpace.
    if (available < 0 || size > available - freeSpaceBuffer()) {
        report(QStringLiteral("Недостаточно места для приема сообщения id: '%1' размером %2 от абонента '%3'")
                   .arg(id, sizeText, remoteAbonentName()),
               ErrorCategory, CAbstractManagerOwner::WorkLogWarning);
        return AnswerNoSpace;
    }
    if (!levelServed) {
        report(QStringLiteral("Невозможно принять сообщение с id '%1' размером %2 от абонента '%3' т.к. у нас нет такого уровня секретности сообщения %4")
                   .arg(id, sizeText, remoteAbonentName(), QString::number(secrecy)),
               ErrorCategory, CAbstractManagerOwner::WorkLogError);
        return AnswerNoLevel;
    }
    if (!Global::checkLevelAccess(secrecy)) {
        report(QStringLiteral("Невозможно принять сообщение с id '%1' размером %2 от абонента '%3' т.к. не удалось произвести запись в каталог с секретностью %4")
                   .arg(id, sizeText, remoteAbonentName(), QString::number(secrecy)),
               ErrorCategory, CAbstractManagerOwner::WorkLogError);
        return AnswerNoAccess;
    }
    // Registering the id reserves it against other connections. It is stored next so that
    // abandonIncoming can remove it again.
    if (!m_manager->addReceivingMessage(id)) {
        report(QStringLiteral("Данное сообщение уже принимается в данный момент от другого абонента или по другому каналу"));
        return AnswerBusy;
    }
    m_receivingMessageId = id;
    return answerHeldMessage(id);
}

// The id is in the receiving list: whether a part or the whole of it is here already.
int CTransportProtocol::answerHeldMessage(const QString& id)
{
    CConnectionManager::TransmitMessagePtr held;
    {
        // Both lists are searched under the owner's mutex. The active message list is searched
        // before the input list.
        CDaemonLocker lock(m_owner->mutex());
        held = m_manager->messageById(id);
        if (!held)
            held = m_manager->inputMessageById(id);
    }
    // With no copy held, the peer starts from the record, which onMessageRecord then receives.
    if (!held) {
        report(QStringLiteral("Отвечаем что готовы к приему"));
        return AnswerReady;
    }
    if (held->message.secrecy != m_offeredSecrecy) {
        // The same id under another level: nothing of the peer's goes into that folder.
        report(QStringLiteral("Невозможно принять сообщение с id '%1' от абонента '%2' т.к. у нас есть сообщение с таким id секретностью %3")
                   .arg(id, remoteAbonentName(), QString::number(held->message.secrecy)),
               ErrorCategory, CAbstractManagerOwner::WorkLogError);
        abandonIncoming();
        return AnswerNoLevel;
    }
    switch (held->dirType) {
    // For a part-received message, progress restarts from the record file's size, and the peer
    // goes straight to attachment requests.
    case MessageDirIncomplete:
        m_incomingMessage = held;
        m_incomingState = IncomingRecordStored;
        startIncomingProgress(QFileInfo(held->message.filePath).size());
        report(QStringLiteral("У нас есть часть этого сообщения, ожидаем продолжения"));
        return AnswerResume;
    case MessageDirTransit:
    // A message that is already whole needs only transit info.
    case MessageDirInput:
        m_incomingMessage = held;
        m_incomingState = IncomingWaitingTransitInfo;
        report(QStringLiteral("У нас уже есть данное сообщение в каталоге '%1'. Ожидаем транзитную информацию.")
                   .arg(messageDirTypeName(held->dirType, 0, true, 0)));
        return AnswerHeld;
    // Any other folder type is taken as one of our own outgoing messages.
    default:
        abandonIncoming();
        report(QStringLiteral("Нам пытаются передать наше же исходящее сообщение. Возможно в сети есть зацикленный транзитный маршрут."),
               ProtocolCategory, CAbstractManagerOwner::WorkLogWarning);
        return AnswerOwnMessage;
    }
}

void CTransportProtocol::onMessageRecord(const CPacket& packet)
{
    const auto& record = static_cast<const CPacketMessage&>(packet);
    log(QStringLiteral("Получен пакет с сообщением секретностью %1").arg(record.secrecy));
    const QString error = storeRecord(record.secrecy, record.record);
    // A failed store answers with an error packet and abandons the message, which takes the id out
    // of the receiving list.
    if (!error.isEmpty()) {
        log(QStringLiteral("Ошибка при записи сообщения. %1. Отправка пакета с внутренней ошибкой.").arg(error));
        CPacketError answer;
        answer.whileReceiving = true;
        write(answer);
        abandonIncoming();
        return;
    }
    // Only a record with attachments is announced as a new incomplete message at this point.
    if (!m_incomingMessage->message.attachments.isEmpty())
        emit _CTransportIpcProxy::instance()->newMessage(MessageDirIncomplete, m_incomingMessage->message.dir().absolutePath());
    // The peer's next attachment request finds nothing missing when there are no attachments, and
    // then waits for transit info.
    m_incomingState = IncomingRecordStored;
    startIncomingProgress(QFileInfo(m_incomingMessage->message.filePath).size());
}

// Writes the record into a new folder of "incomplete/" and loads it; the error text or
// empty. A record that is not the offered message leaves nothing behind.
QString CTransportProtocol::storeRecord(int secrecy, const QByteArray& record)
{
    // The record's level must match the offer, because the folder is picked by that level.
    if (secrecy != m_offeredSecrecy)
        return QStringLiteral("Секретность сообщения %1 не совпадает с заявленной %2").arg(secrecy).arg(m_offeredSecrecy);
    QString error;
    const QString path = CReceivedMessagePlacer::reserveFolder(Global::incompleteMessagesDir(secrecy), &error);
    // reserveFolder may fail without setting an error, so a generic text is used in that case.
    if (path.isEmpty())
        return error.isEmpty() ? QStringLiteral("Не удалось подобрать имя для каталога принимаемого сообщения") : error;
    const QDir folder(path);
    const QString infoPath = folder.absoluteFilePath(MessageInfoFileName);
    // The record is written to a ".new" file and renamed only after a full write and sync. The
    // info file therefore appears under its final name only when complete. NewOnly makes the open
    // fail if a ".new" file is left over.
    QFile file(infoPath + QStringLiteral(".new"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        error = QStringLiteral("Не удалось открыть файл '%1' для записи. %2").arg(file.fileName(), file.errorString());
    } else {
        Global::setFilePermissions(file.fileName());
        if (file.write(record) != record.size() || !FileSync::syncFile(file))
            error = QStringLiteral("Не удалось записать файл '%1'. %2").arg(file.fileName(), file.errorString());
        file.close();
        // The rename runs only if writing and syncing succeeded.
        if (error.isEmpty() && !file.rename(infoPath))
            error = QStringLiteral("Не удалось переименовать файл '%1'. %2").arg(file.fileName(), file.errorString());
    }
    if (error.isEmpty()) {
        // The record is loaded into a throwaway copy and checked first. Only a record that passes
        // reaches the manager's lists.
        COrmixMessage probe;
        error = probe.load(folder);
        if (error.isEmpty())
            error = checkRecord(probe, secrecy);
    }
    if (error.isEmpty()) {
        CDaemonLocker lock(m_owner->mutex());
        m_incomingMessage = m_manager->loadMessage(folder, MessageDirIncomplete);
        if (!m_incomingMessage)
            error = QStringLiteral("Не удалось загрузить только что записанное сообщение. %1").arg(path);
    }
    // Any failure removes the whole reserved folder, including a record that was fully written.
    if (!error.isEmpty())
        QDir(path).removeRecursively();
    return error;
}

QString CTransportProtocol::checkRecord(const COrmixMessage& message, int secrecy) const
{
    // The id, the level and the total size must all match what was offered and registered.
    if (message.messageId != m_receivingMessageId)
        return QStringLiteral("Идентификатор сообщения '%1' не совпадает с заявленным '%2'").arg(message.messageId, m_receivingMessageId);
    if (message.secrecy != secrecy)
        return QStringLiteral("Секретность сообщения %1 не совпадает с заявленной %2").arg(message.secrecy).arg(secrecy);
    // Each attachment is written up to its own size only: with the total as offered,
    // nothing is written past what the offer's space check allowed for.
    if (message.totalSize != m_offeredSize)
        return QStringLiteral("Размер сообщения %1 не совпадает с заявленным %2").arg(message.totalSize).arg(m_offeredSize);
    // The record loader has refused a name that leads out of "files/" already.
    QSet<QString> names;
    // Names are matched to files in "files/" by name. Two entries such as "a.txt" and "a.txt"
    // would share one file, so the second entry is refused.
    for (const MessageAttach& attach : message.attachments) {
        if (hasControlCharacter(attach.name))
            return QStringLiteral("Недопустимое имя вложения '%1'").arg(attach.name);
        if (names.contains(attach.name))
            return QStringLiteral("Вложение '%1' указано в сообщении дважды").arg(attach.name);
        names.insert(attach.name);
    }
    return QString();
}

// The attachments are checked in record order. Complete files are counted and skipped, and the
// first missing or short file is requested. Progress restarts from the header on each request, so
// files already done are counted again.
void CTransportProtocol::onAttachRequest()
{
    log(QStringLiteral("Получен запрос на следующее вложение"), AttachesCategory);
    const COrmixMessage& message = m_incomingMessage->message;
    startIncomingProgress(QFileInfo(message.filePath).size());
    const QDir folder = message.dir();
    CPacketMessageAttachResponse response;
    for (const MessageAttach& attach : message.attachments) {
        const QString path = filesPath(folder) + QLatin1Char('/') + attach.name;
        const QFileInfo file(path);
        if (!file.exists()) {
            response.name = attach.name;
            // The "files" folder is created before the new file is opened.
            Global::makePath(QDir(filesPath(folder)));
        } else if (file.size() > attach.storedSize) {
            log(QStringLiteral("Вложение '%1' сообщения %2 (id: %3) весит %4 больше чем должен %5. ")
                    .arg(attach.name, folder.absolutePath(), message.messageId, QString::number(file.size()),
                         QString::number(attach.storedSize)),
                ErrorCategory);
            response.name = attach.name;
            // Removal is tried twice. If both tries fail, this is only logged, and the size check
            // in openAttachment decides what happens next.
            if (!QFile::remove(path) && !QFile::remove(path))
                log(QStringLiteral("Не удалось удалить неправильный файл вложения '%1' сообщения %2 (id: %3). %4")
                        .arg(attach.name, folder.absolutePath(), message.messageId, QFile(path).errorString()),
                    ErrorCategory);
        } else if (file.size() < attach.storedSize) {
            response.name = attach.name;
            // Receiving resumes at the size on disk. For example, if 600 of 1000 bytes are stored,
            // the peer is asked for the last 400 from position 600.
            response.position = file.size();
            m_incomingProgress.addTransmitted(file.size(), true);
        } else {
            m_incomingProgress.addTransmitted(file.size(), false);
            continue;
        }
        // failIncoming has already answered the peer, so no response is sent.
        if (!openAttachment(path, response.position))
            return;
        // This is the upper bound that onAttachPart enforces for every part.
        m_incomingExpectedSize = attach.storedSize;
        break;
    }
    // Nothing is missing, so the response goes out with an empty name, and the next step is
    // transit info.
    if (response.name.isEmpty()) {
        m_incomingState = IncomingWaitingTransitInfo;
        log(QStringLiteral("Отправляем что сообщение принято полностью. Ожидаем транзитную информацию."), AttachesCategory);
        log(QStringLiteral("Сообщение id '%1' полностью принято. Ожидаем транзитную информацию.").arg(m_receivingMessageId));
    } else {
        m_incomingState = IncomingReceivingParts;
        log(QStringLiteral("Отправляем ожидаемое вложение для приема '%1' с позиции %2 (общий размер %3)")
                .arg(response.name, QString::number(response.position), QString::number(m_incomingExpectedSize)),
            AttachesCategory);
    }
    write(response);
}

// Opens the attachment for appending at position, which must be its size.
bool CTransportProtocol::openAttachment(const QString& path, qint64 position)
{
    // Checked before opening, because opening creates the file.
    const bool existed = QFileInfo::exists(path);
    m_incomingFile.setFileName(path);
    if (!m_incomingFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        failIncoming((existed ? QStringLiteral("Не удалось открыть файл вложения '%1' для дозаписи. %2. Отправка пакета с внутренней ошибкой.")
                              : QStringLiteral("Не удалось открыть файл вложения для записи '%1'. %2. Отправка пакета с внутренней ошибкой."))
                         .arg(path, m_incomingFile.errorString()));
        return false;
    }
    // Permissions are set only on a file that was just created.
    if (!existed)
        Global::setFilePermissions(path);
    // In append mode the size is the write position. A file that changed since the request was
    // checked no longer matches.
    if (m_incomingFile.size() != position) {
        failIncoming(QStringLiteral("Не удалось сменить позицию в файле '%1' на %2. Размер файла %3. %4. Отправка пакета с внутренней ошибкой.")
                         .arg(path, QString::number(position), QString::number(m_incomingFile.size()),
                              QStringLiteral("Файл изменился")));
        return false;
    }
    return true;
}

void CTransportProtocol::onAttachPart(const CPacket& packet)
{
    const auto& part = static_cast<const CPacketMessageAttach&>(packet);
    const QString name = QFileInfo(m_incomingFile.fileName()).fileName();
    log(QStringLiteral("Получена часть вложения '%1', размером %2, %3")
            .arg(name, QString::number(part.part.size()), part.last ? QStringLiteral("последний кусок") : QString()),
        AttachesCategory);
    // A part past the announced size would only fill the disk; the next attempt resumes.
    if (m_incomingFile.size() + part.part.size() > m_incomingExpectedSize) {
        failIncoming(QStringLiteral("Часть вложения '%1' выходит за ожидаемый размер %2. Отправка пакета с внутренней ошибкой.")
                         .arg(m_incomingFile.fileName(), QString::number(m_incomingExpectedSize)));
        return;
    }
    // The position before the write marks the range handed to writeback.
    const qint64 offset = m_incomingFile.pos();
    const qint64 written = m_incomingFile.write(part.part);
    // Even a short write adds what did reach the file to the progress.
    if (written > 0)
        m_incomingProgress.addTransmitted(written, true);
    if (written != part.part.size()) {
        failIncoming(QStringLiteral("Не удалось записать часть вложения в файл '%1'. %2. Отправка пакета с внутренней ошибкой.")
                         .arg(m_incomingFile.fileName(), m_incomingFile.errorString()));
        return;
    }
    // Each part only starts writeback; the full sync waits for the last part.
    FileSync::startWriteback(m_incomingFile, offset, written);
    if (part.last)
        endAttachment();
    // The message may be deleted while parts arrive, so this is checked after every part, and the
    // connection ends if it is gone.
    if (incomingDeleted()) {
        const QString text = QStringLiteral("Принимаемое сообщение было удалено. Разъединение.");
        endConnection(ReasonIncomingDeleted, text, CAbstractManagerOwner::WorkLogWarning, text);
    }
}

// The last part has come: the file goes to the disk, and its size is checked. The folder
// entry that names it goes with the folder, before the folder is placed.
void CTransportProtocol::endAttachment()
{
    const QString path = m_incomingFile.fileName();
    // The file is synced before it is closed. A failure abandons the message, and the data on disk
    // stays for resumption.
    if (!FileSync::syncFile(m_incomingFile)) {
        failIncoming(QStringLiteral("Не удалось записать часть вложения в файл '%1'. %2. Отправка пакета с внутренней ошибкой.")
                         .arg(path, m_incomingFile.errorString()));
        return;
    }
    const qint64 size = m_incomingFile.size();
    m_incomingFile.close();
    // Going back to record-stored lets the peer's next request select the next file.
    m_incomingState = IncomingRecordStored;
    // Parts past the expected size are refused, so a mismatch here means the file is short. It is
    // logged and counted as an error, and the next request resumes it.
    if (size == m_incomingExpectedSize)
        return;
    const COrmixMessage& message = m_incomingMessage->message;
    const QString name = QFileInfo(path).fileName();
    log(QStringLiteral("Получена последняя часть вложения '%1' в сообщении '%2' (id: %3), однако размер файла '%4' не совпадает с ожидаемым '%5'")
            .arg(name, message.dir().absolutePath(), message.messageId, QString::number(size), QString::number(m_incomingExpectedSize)),
        ErrorCategory);
    workLog(CAbstractManagerOwner::WorkLogWarning,
                          QStringLiteral("Возможно вложение '%1' принято с ошибкой в сообщении '%2' (id: %3)")
                              .arg(name, message.dir().absolutePath(), message.messageId));
    addError();
}

void CTransportProtocol::onReset()
{
    report(QStringLiteral("Получен пакет с командой сброса передачи текущего сообщения"));
    // Progress is saved before abandoning, because abandonIncoming clears the message that
    // saveIncomingProgress reads.
    saveIncomingProgress();
    m_incomingProgress.clear();
    abandonIncoming();
}

void CTransportProtocol::onTask(const CPacket& packet)
{
    report(QStringLiteral("Получен пакет с задачей"));
    // Tasks are handed to the manager under the peer's filtered name and confirmed without any
    // check.
    m_manager->taskReceived(remoteAbonentFilteredName(), static_cast<const CPacketTask&>(packet).task);
    log(QStringLiteral("Отправляем подтверждение получения задачи"));
    write(CPacketTaskConfirmation());
    // After receiving a task, the peer is no longer taken to have nothing to send.
    m_peerNothingToSend = false;
}

void CTransportProtocol::startIncomingProgress(qint64 headerSize)
{
    m_incomingProgress.clear();
    m_incomingProgress.setMessageId(m_receivingMessageId);
    m_incomingProgress.setAbonentNames({ remoteAbonentFilteredName() });
    m_incomingProgress.setHeaderSize(headerSize);
    m_incomingProgress.setTotalSize(m_incomingMessage ? m_incomingMessage->message.totalSize : 0);
    // The record counts as transmitted from the start. The total is 0 while no message is loaded.
    m_incomingProgress.addTransmitted(headerSize, false);
}

// Only a partly received message keeps the peer's progress: an entry for the peer in a
// message held in "transit/" would send the message back to it.
void CTransportProtocol::saveIncomingProgress()
{
    // Nothing is saved for a deleted message or when no message is held.
    if (!m_incomingMessage || m_incomingMessage->dirType != MessageDirIncomplete || incomingDeleted())
        return;
    const COrmixMessage& message = m_incomingMessage->message;
    QString error;
    {
        CDaemonLocker lock(m_owner->mutex());
        CTransmitInfo& info = m_incomingMessage->transmitInfo;
        // A negative percent is stored as 0.
        const int percent = qMax(0, m_incomingProgress.percent());
        // The peer's entry is updated if present and added otherwise. The message id is set only
        // when the info is still empty.
        if (CTransmitInfo::Info* entry = info.info(remoteAbonentFilteredName())) {
            entry->progress = percent;
        } else {
            if (info.infos().isEmpty())
                info.messageId = message.messageId;
            info.addInfo(remoteAbonentFilteredName(), percent, CTransmitInfo::Info::NotTransmitted);
        }
        error = info.save(message.dir());
    }
    // Viewers are notified only after the info was saved.
    if (error.isEmpty())
        emit _CTransportIpcProxy::instance()->updateMessage(message.messageId, false);
    else
        log(QStringLiteral("Не удалось сохранить прогресс получения сообщения %1 (id: %2). %3")
                .arg(message.dir().absolutePath(), message.messageId, error),
            ErrorCategory);
}

void CTransportProtocol::followPlacing(CReceivedMessagePlacer::Step step)
{
    // Copying and finishing are continued by receivingStep. Placed sends the confirmation. Any
    // other step fails with the placer's own text.
    switch (step) {
    case CReceivedMessagePlacer::Copying:
        m_incomingState = IncomingCopying;
        break;
    case CReceivedMessagePlacer::Finishing:
        m_incomingState = IncomingFinishing;
        break;
    case CReceivedMessagePlacer::Placed:
        confirmTransitInfo();
        break;
    default:
        failIncoming(m_placer.failure());
        break;
    }
}

void CTransportProtocol::confirmTransitInfo()
{
    log(QStringLiteral("Отправляем подтверждение приема транзитной информации"));
    CPacketMessageTransitInfoConfirmation confirmation;
    // The placer's choice tells the peer whether the message was taken as input.
    confirmation.asInput = m_placer.takenAsInput();
    write(confirmation);
    setUseful(true);
    // Abandoning after a successful receive frees the id and returns the state to idle.
    abandonIncoming();
    workLog(CAbstractManagerOwner::WorkLogPlain, QStringLiteral("Сообщение полностью принято"));
}

// Logs the failure, tells the peer that this side could not take the message, and
// abandons it; what was received stays for a later attempt.
void CTransportProtocol::failIncoming(const QString& text)
{
    log(text, ErrorCategory);
    CPacketError answer;
    answer.whileReceiving = true;
    write(answer);
    abandonIncoming();
}

// The file is closed, the placer stopped and the id unregistered. With no id registered, the
// manager is not called. m_incomingProgress is left as it is.
void CTransportProtocol::abandonIncoming()
{
    m_incomingState = IncomingIdle;
    m_incomingFile.close();
    m_placer.abort();
    if (!m_receivingMessageId.isEmpty())
        m_manager->removeReceivingMessage(m_receivingMessageId);
    m_receivingMessageId.clear();
    m_incomingMessage.clear();
}

bool CTransportProtocol::incomingDeleted()
{
    // False when no message is held.
    return m_incomingMessage && m_incomingMessage->deleted;
}
