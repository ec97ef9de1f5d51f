#include "ctransportprotocol.h"

#include "_ctransportipcproxy.h"
#include "cabstractmanagerowner.h"
#include "cdaemonlocker.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "cpacketerror.h"
#include "cpacketmessagetransitinfo.h"
#include "cpacketmessagetransitinfoconfirmation.h"
#include "csettings.h"
#include "ctasknewinputmessage.h"
#include "ctransportjournals.h"
#include "filesync.h"
#include "global.h"
#include "globalfiles_p.h"
#include "messagestore.h"

#include <QRandomGenerator>
#include <QSet>

#include <cstdio>
#include <sys/stat.h>

// Completing a received message: the transit information decides whether the message is
// this abonent's, others', or both; the folder is placed, journaled and confirmed. A
// folder only ever appears in "input/" or "transit/" whole: copies are made under a
// hidden name and renamed into place, moves out of "incomplete/" are renames, and a
// failure answers the peer with an error so that it tries again later.

namespace {

QDir kindDir(MessageDirType kind, int secrecy)
{
    return kind == MessageDirInput ? Global::inputMessagesDir(secrecy) : Global::transitMessagesDir(secrecy);
}

QString kindName(MessageDirType kind)
{
    return kind == MessageDirInput ? QStringLiteral("во входящие") : QStringLiteral("в транзитные");
}

} // namespace

void CTransportProtocol::onTransitInfo(const CPacket& packet)
{
    const auto& transit = static_cast<const CPacketMessageTransitInfo&>(packet);
    log(QStringLiteral("Получена транзитная информация"));
    const QString own = m_manager->ownFilteredName();
    {
        CDaemonLocker lock(m_owner->mutex());
        m_incomingMessage->transmitInfo.dateTime = QDateTime::currentDateTime();
    }
    m_alsoInput = false;
    m_transitReceivers = transit.receivers;
    m_transitRoute = transit.route;
    // Only the message's own receivers: an entry for anyone else would never be served.
    // Sets keep this linear in the number of receivers, which may run to thousands.
    m_relayReceivers.clear();
    const QSet<QString> named(m_transitReceivers.cbegin(), m_transitReceivers.cend());
    QSet<QString> taken;
    for (const MessageAbonent& receiver : qAsConst(m_incomingMessage->message.receivers)) {
        const QString& name = receiver.filteredName;
        if (name != own && named.contains(name) && !taken.contains(name)) {
            taken.insert(name);
            m_relayReceivers.append(name);
        }
    }
    if (CSettings().debugTransportTransit())
        log(QStringLiteral("Получатели '%1'; маршрут сообщения '%2'")
                .arg(m_transitReceivers.join(QStringLiteral("', '")), m_transitRoute.join(QStringLiteral("', '"))),
            ErrorCategory);
    switch (m_incomingMessage->dirType) {
    case MessageDirInput:
        placeInputMessage();
        break;
    case MessageDirTransit:
        placeTransitMessage();
        break;
    default:
        placeIncompleteMessage();
        break;
    }
}

// The message lies in input/: it was taken as input before, and a sender that missed
// that confirmation (killed, or the line broke) must still learn it was delivered,
// whether or not the transfer also serves relay receivers.
void CTransportProtocol::placeInputMessage()
{
    m_alsoInput = m_transitReceivers.contains(m_manager->ownFilteredName());
    if (m_alsoInput)
        completeInputBookkeeping(m_incomingMessage->message);
    if (!m_relayReceivers.isEmpty()) {
        startCopy(MessageDirTransit, QStringLiteral("У нас уже есть данное сообщение во входящих. Копируем его в транзитные."),
                  QStringLiteral("Получена транзитная информация. Копируем имеющееся входящее сообщение в каталог 'транзитные'."),
                  QStringLiteral("Не удалось скопировать входящее сообщение с id %1 в транзитные. Не удалось подобрать имя для каталога."));
        return;
    }
    log(QStringLiteral("Ошибка логики! У нас уже есть данное сообщение во входящих, но сообщение не является транзитным"));
    workLog(CAbstractManagerOwner::WorkLogPlain, QStringLiteral("Получена транзитная информация. Повторный прием сообщения."));
    repeatedReception();
    confirmTransitInfo();
}

void CTransportProtocol::placeTransitMessage()
{
    m_alsoInput = m_transitReceivers.contains(m_manager->ownFilteredName());
    // A daemon stopped after it placed both folders, before its confirmation, holds the
    // input folder already: what it may have missed is done there, and no second copy made.
    CConnectionManager::TransmitMessagePtr input;
    if (m_alsoInput) {
        CDaemonLocker lock(m_owner->mutex());
        input = m_manager->inputMessageById(m_incomingMessage->message.messageId);
    }
    if (input)
        completeInputBookkeeping(input->message);
    if (m_alsoInput && !input) {
        startCopy(MessageDirInput, QStringLiteral("У нас уже есть данное сообщение в транзитных. Копируем его во входящие."),
                  QStringLiteral("Получена транзитная информация. Копируем имеющееся транзитное сообщение в каталог 'входящие'."),
                  QStringLiteral("Не удалось скопировать транзитное сообщение с id %1 во входящие. Не удалось подобрать имя для каталога."));
        return;
    }
    finishNextTick();
}

void CTransportProtocol::placeIncompleteMessage()
{
    const COrmixMessage& message = m_incomingMessage->message;
    m_alsoInput = m_transitReceivers.contains(m_manager->ownFilteredName());
    if (m_alsoInput && CTransportJournals::instance()->haveInputMessageReceived(message.messageId, message.secrecy)) {
        log(QStringLiteral("Во входящем журнале есть запись о приеме данного сообщения"));
        m_alsoInput = false;
    }
    if (m_alsoInput && !m_relayReceivers.isEmpty()) {
        startCopy(MessageDirTransit, QStringLiteral("Это одновременно и входящее и транзитное через нас сообщение, копируем его в транзитные"),
                  QStringLiteral("Получена транзитная информация. Копируем новое входящее сообщение в каталог 'транзитные'."),
                  QStringLiteral("Не удалось скопировать принимаемое сообщение с id %1 в транзитные. Не удалось подобрать имя для каталога."));
        return;
    }
    finishNextTick();
}

// Nothing to copy: the next tick places the message.
void CTransportProtocol::finishNextTick()
{
    workLog(CAbstractManagerOwner::WorkLogPlain, QStringLiteral("Получена транзитная информация"));
    m_incomingState = IncomingFinishing;
}

// Starts copying the message folder under a hidden name in the kind's folder.
void CTransportProtocol::startCopy(MessageDirType kind, const QString& logText, const QString& workLogText,
                                   const QString& failureText)
{
    log(logText);
    workLog(CAbstractManagerOwner::WorkLogPlain, workLogText);
    const COrmixMessage& message = m_incomingMessage->message;
    const QDir parent = kindDir(kind, message.secrecy);
    QString folder;
    if (Global::makePath(parent)) {
        for (int attempt = 0; attempt < 100 && folder.isEmpty(); ++attempt) {
            const QString candidate = parent.absoluteFilePath(
                QStringLiteral(".copy_%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
            // Made private and given the configured rights, as every other message folder:
            // renamed into place, it keeps them.
            if (::mkdir(QFile::encodeName(candidate).constData(), 0700) == 0
                && Global::changePermissions(candidate, Global::configuredDirPermissions()))
                folder = candidate;
        }
    }
    if (folder.isEmpty()) {
        const QString text = QStringLiteral("Ошибка приема сообщения '%1' (id: %2). %3. Отправка пакета с внутренней ошибкой.")
                                 .arg(message.dir().absolutePath(), message.messageId, failureText.arg(message.messageId));
        workLog(CAbstractManagerOwner::WorkLogError, text);
        failIncoming(text);
        return;
    }
    m_copyKind = kind;
    m_copyFolder = folder;
    m_dirCopy.start(message.dir().absolutePath(), folder);
    m_incomingState = IncomingCopying;
}

void CTransportProtocol::copyStep()
{
    m_dirCopy.copyTick();
    if (m_dirCopy.isActive())
        return;
    if (!m_dirCopy.errorText().isEmpty()) {
        QString reason = m_dirCopy.errorText();
        if (reason.endsWith(QLatin1Char('.')))
            reason.chop(1);
        const QString text = QStringLiteral("Ошибка копирования каталога сообщения. %1. Сброс передачи текущего сообщения.").arg(reason);
        workLog(CAbstractManagerOwner::WorkLogError, text);
        m_copyFolder.clear();
        failIncoming(text);
        return;
    }
    report(QStringLiteral("Копирование успешно завершено"));
    m_incomingState = IncomingFinishing;
}

// Holds the daemon mutex until the answer is about to go.
void CTransportProtocol::finishStep()
{
    const QDateTime now = QDateTime::currentDateTime();
    QString failure;
    {
        CDaemonLocker lock(m_owner->mutex());
        // The records saved below share their folder's flush, before the answer goes.
        CFolderFlush flushes;
        switch (m_incomingMessage->dirType) {
        case MessageDirInput:
            failure = finishFromInput(now);
            break;
        case MessageDirTransit:
            failure = finishFromTransit(now);
            break;
        default:
            failure = finishFromIncomplete(now);
            break;
        }
    }
    if (failure.isEmpty()) {
        confirmTransitInfo();
        return;
    }
    workLog(CAbstractManagerOwner::WorkLogError, failure);
    failIncoming(failure);
}

// A transit copy of an input message: it serves the relay receivers only.
QString CTransportProtocol::finishFromInput(const QDateTime& now)
{
    CTransmitInfo info;
    fillTransmitInfo(info, now, false);
    QString copy;
    const QString failure = publishCopy(&info, &copy);
    if (!failure.isEmpty())
        return failure;
    receivedTransitMessage(now, copy, remoteAbonentName(), m_relayReceivers);
    emit _CTransportIpcProxy::instance()->newMessage(MessageDirTransit, copy);
    return QString();
}

QString CTransportProtocol::finishFromTransit(const QDateTime& now)
{
    const COrmixMessage& message = m_incomingMessage->message;
    if (!m_copyFolder.isEmpty()) {
        saveReceivedStatuses(m_copyFolder, now);
        QString copy;
        const QString failure = publishCopy(nullptr, &copy);
        if (!failure.isEmpty())
            return failure;
        log(QStringLiteral("Сообщение с id '%1' было успешно скопировано из транзитных во входящие '%2'").arg(m_receivingMessageId, copy));
        receivedInputMessage(copy, now);
        m_manager->loadMessage(QDir(copy), MessageDirInput);
    }
    log(QStringLiteral("У нас уже есть данное сообщение в транзитных. Дополняем список получателей."));
    CTransmitInfo& info = m_incomingMessage->transmitInfo;
    bool changed = false;
    for (const QString& receiver : qAsConst(m_relayReceivers)) {
        CTransmitInfo::Info* entry = info.info(receiver);
        if (!entry) {
            info.addInfo(receiver, 0, CTransmitInfo::Info::NotTransmitted);
            changed = true;
        } else if (entry->state == CTransmitInfo::Info::NotOurs) {
            entry->progress = 0;
            entry->state = CTransmitInfo::Info::NotTransmitted;
            changed = true;
        }
    }
    if (!changed) {
        log(QStringLiteral("В транзитной информации нет новых данных"), ErrorCategory);
        journalTransitIfMissing(now);
        return QString();
    }
    info.updateTransmited();
    const QString error = info.save(message.dir());
    if (!error.isEmpty()) {
        log(QStringLiteral("Не удалось сохранить transmit.info для сообщения %1 (id: %2). %3").arg(message.dir().absolutePath(), message.messageId, error),
            ErrorCategory);
        return QString();
    }
    journalTransitMessage(now, message.dir().absolutePath(), remoteAbonentName(), m_relayReceivers);
    m_manager->assignMessage(m_incomingMessage);
    emit _CTransportIpcProxy::instance()->updateMessage(message.messageId, true);
    return QString();
}

// The input folder is placed before the transit copy is published: when this is cut
// short in between, the peer offers the message again, finds it in "input/" and the
// copy is made then.
QString CTransportProtocol::finishFromIncomplete(const QDateTime& now)
{
    const COrmixMessage& message = m_incomingMessage->message;
    const QString id = message.messageId;
    const bool hasAttachments = !message.attachments.isEmpty();
    CTransmitInfo info;
    fillTransmitInfo(info, now, true);
    const QString saveError = info.save(message.dir());
    if (!saveError.isEmpty()) {
        const QString text = QStringLiteral("Не удалось сохранить transmit.info для сообщения %1 (id: %2). %3").arg(message.dir().absolutePath(), id, saveError);
        if (!m_alsoInput && !m_relayReceivers.isEmpty())
            return text; // a transit folder without it would never be sent on
        log(text, ErrorCategory);
    }
    if (!m_alsoInput && m_relayReceivers.isEmpty()) {
        repeatedReception();
        return QString();
    }
    if (m_alsoInput)
        saveReceivedStatuses(message.dir().absolutePath(), now);
    QString folder;
    const QString moveError = moveIncoming(m_alsoInput ? MessageDirInput : MessageDirTransit, &folder);
    if (!moveError.isEmpty()) {
        dropCopy();
        return moveError;
    }
    if (hasAttachments)
        emit _CTransportIpcProxy::instance()->updateMessage(id, false);
    m_manager->removeIncompleteMessage(m_incomingMessage);
    if (!m_alsoInput) {
        receivedTransitMessage(now, folder, remoteAbonentName(), m_relayReceivers);
        emit _CTransportIpcProxy::instance()->newMessage(MessageDirTransit, folder);
        return QString();
    }
    receivedInputMessage(folder, now);
    m_manager->loadMessage(QDir(folder), MessageDirInput);
    if (m_relayReceivers.isEmpty())
        return QString();
    QString copy;
    const QString failure = publishCopy(&info, &copy);
    if (!failure.isEmpty())
        return failure;
    receivedTransitMessage(now, copy, remoteAbonentName(), m_relayReceivers);
    emit _CTransportIpcProxy::instance()->newMessage(MessageDirTransit, copy);
    return QString();
}

// everyReceiver: an entry for each receiver of the message (the relay receivers still to
// be served, the others not this daemon's task); else for the relay receivers only.
void CTransportProtocol::fillTransmitInfo(CTransmitInfo& info, const QDateTime& now, bool everyReceiver) const
{
    info.internalClear();
    info.messageId = m_incomingMessage->message.messageId;
    info.paused = false;
    info.dateTime = now;
    info.transitFilteredReceivers = m_transitRoute;
    if (m_relayReceivers.isEmpty())
        return;
    if (!everyReceiver) {
        for (const QString& receiver : m_relayReceivers)
            info.addInfo(receiver, 0, CTransmitInfo::Info::NotTransmitted);
        return;
    }
    const QSet<QString> relay(m_relayReceivers.cbegin(), m_relayReceivers.cend());
    for (const MessageAbonent& receiver : qAsConst(m_incomingMessage->message.receivers)) {
        if (relay.contains(receiver.filteredName))
            info.addInfo(receiver.filteredName, 0, CTransmitInfo::Info::NotTransmitted);
        else
            info.addInfo(receiver.filteredName, 100, CTransmitInfo::Info::NotOurs);
    }
}

// Moves the message folder out of "incomplete/"; the error text or empty.
QString CTransportProtocol::moveIncoming(MessageDirType kind, QString* newPath)
{
    const QString id = m_incomingMessage->message.messageId;
    const QString folder = m_incomingMessage->message.dir().absolutePath();
    switch (placeFolder(folder, kind, newPath)) {
    case Placed:
        return QString();
    case NoName:
        return QStringLiteral("Не удалось переместить принимаемое сообщение с id %1 %2. Не удалось подобрать имя для каталога.").arg(id, kindName(kind));
    default:
        return QStringLiteral("Не удалось перенести сообщение с id %1 из принимаемых %2. Ошибка переименования из '%3' в '%4'")
            .arg(id, kindName(kind), folder, *newPath);
    }
}

// Gives the finished copy its transfer record (when info is given) and its place.
QString CTransportProtocol::publishCopy(const CTransmitInfo* info, QString* newPath)
{
    const QString id = m_incomingMessage->message.messageId;
    const QString copy = m_copyFolder;
    QString error;
    if (info) {
        error = info->save(QDir(copy));
        if (!error.isEmpty())
            error = QStringLiteral("Не удалось изменить информацию о передаче сообщения из каталога '%1'. %2").arg(copy, error);
    }
    if (error.isEmpty()) {
        switch (placeFolder(copy, m_copyKind, newPath)) {
        case Placed:
            m_copyFolder.clear();
            return QString();
        case NoName:
            error = QStringLiteral("Не удалось скопировать сообщение с id %1 %2. Не удалось подобрать имя для каталога.").arg(id, kindName(m_copyKind));
            break;
        default:
            error = QStringLiteral("Не удалось скопировать сообщение с id %1 %2. Ошибка переименования из '%3' в '%4'")
                        .arg(id, kindName(m_copyKind), copy, *newPath);
            break;
        }
    }
    dropCopy();
    return error;
}

// Removes a copy that will not be placed.
void CTransportProtocol::dropCopy()
{
    if (m_copyFolder.isEmpty())
        return;
    QDir(m_copyFolder).removeRecursively();
    m_copyFolder.clear();
}

// A new name is taken with an atomic mkdir and the folder renamed over that empty one.
CTransportProtocol::PlaceResult CTransportProtocol::placeFolder(const QString& folder, MessageDirType kind, QString* newPath) const
{
    QString error;
    const QDir parent = kindDir(kind, m_incomingMessage->message.secrecy);
    *newPath = reserveFolder(parent, &error);
    if (newPath->isEmpty())
        return NoName;
    // What the folder holds reaches the disk before the name that publishes it.
    CFolderFlush::take(folder);
    FileSync::syncFolder(QDir(folder).absoluteFilePath(QStringLiteral("files")));
    FileSync::syncFolder(folder);
    if (std::rename(QFile::encodeName(folder).constData(), QFile::encodeName(*newPath).constData()) != 0) {
        QDir(parent).rmdir(QFileInfo(*newPath).fileName());
        return RenameFailed;
    }
    FileSync::syncFolder(parent.absolutePath());
    FileSync::syncFolder(QFileInfo(folder).absolutePath());
    return Placed;
}

// Nothing new: the message is dropped and the peer told that it was not taken as input.
void CTransportProtocol::repeatedReception()
{
    const COrmixMessage& message = m_incomingMessage->message;
    const QString text = QStringLiteral("Повторный прием сообщения с id '%1' секретностью '%2', получено от '%3', отправитель '%4'")
                             .arg(message.messageId, QString::number(message.secrecy), remoteAbonentName(), message.sender);
    report(text, ErrorCategory, CAbstractManagerOwner::WorkLogWarning);
    if (m_incomingMessage->dirType != MessageDirIncomplete)
        return;
    QDir folder(message.dir().absolutePath());
    if (!folder.removeRecursively() && !folder.removeRecursively())
        log(QStringLiteral("Не удалось удалить каталог повторно принятого сообщения '%1'").arg(folder.absolutePath()), ErrorCategory);
    if (!message.attachments.isEmpty())
        emit _CTransportIpcProxy::instance()->updateMessage(message.messageId, false);
    m_manager->removeIncompleteMessage(m_incomingMessage);
}

void CTransportProtocol::confirmTransitInfo()
{
    log(QStringLiteral("Отправляем подтверждение приема транзитной информации"));
    CPacketMessageTransitInfoConfirmation confirmation;
    confirmation.asInput = m_alsoInput;
    write(confirmation);
    setUseful(true);
    abandonIncoming();
    m_transitRoute.clear();
    workLog(CAbstractManagerOwner::WorkLogPlain, QStringLiteral("Сообщение полностью принято"));
}

// The notice is on disk before the journal row: a daemon stopped between the two finds
// no row when the sender offers the message again, and gives both again. The operator
// may then see a notice twice, but never misses one.
void CTransportProtocol::receivedInputMessage(const QString& folder, const QDateTime& time)
{
    const COrmixMessage message = placedRecord(folder);
    CTaskNewInputMessage task;
    task.secrecy = message.secrecy;
    task.messageId = message.messageId;
    task.folder = folder;
    const QDir tasks = Global::tasksToInterfaceDir(0);
    Global::makePath(tasks);
    const QString path = tasks.absoluteFilePath(Global::nextTaskFileName(tasks));
    const QString taskError = task.save(path, false);
    if (!taskError.isEmpty())
        log(QStringLiteral("Не удалось создать задачу для интерфейса с уведомлением о получении нового сообщения '%1' (id: %2). %3")
                .arg(folder, message.messageId, taskError),
            ErrorCategory);
    CTransportJournals::instance()->addReceivedInputMessage(message, time);
    emit _CTransportIpcProxy::instance()->newMessage(MessageDirInput, folder);
    if (taskError.isEmpty())
        emit _CTransportIpcProxy::instance()->newTask(path);
}

// Written before the folder is placed in "input/", so that it never lies there without
// its statuses.
void CTransportProtocol::saveReceivedStatuses(const QString& folder, const QDateTime& time)
{
    const COrmixMessage& message = m_incomingMessage->message;
    CMessageStatuses statuses;
    statuses.messageId = message.messageId;
    CMessageStatusModel* history = statuses.insertModel(QString());
    history->addStatus(message.created, CMessageStatusModel::Created, QString());
    history->addStatus(time, CMessageStatusModel::Received, QString());
    const QString error = statuses.save(QDir(folder));
    if (!error.isEmpty())
        log(QStringLiteral("Не удалось сохранить файл статусов для только что полученного сообщение из каталога %1. %2").arg(folder, error),
            ErrorCategory);
}

// A message of ours offered again while it lies in "input/": the sender missed the
// confirmation, perhaps because this daemon stopped while it placed the message. What
// that cut short (statuses, journal row, the notice) is done now.
void CTransportProtocol::completeInputBookkeeping(const COrmixMessage& message)
{
    const QString folder = message.dir().absolutePath();
    const QDateTime now = QDateTime::currentDateTime();
    CDaemonLocker lock(m_owner->mutex());
    if (!QFileInfo::exists(message.dir().filePath(MessageStatesFileName)))
        saveReceivedStatuses(folder, now);
    bool answered = false;
    if (CTransportJournals::instance()->haveInputMessageReceived(message.messageId, message.secrecy, &answered) || !answered)
        return;
    log(QStringLiteral("Прием сообщения с id '%1' был прерван до записи в журнал входящих. Запись делается сейчас.").arg(message.messageId),
        ErrorCategory);
    receivedInputMessage(folder, now);
}

// The same message offered again to a relay that holds it in "transit/" and has nothing
// new to add: a relay stopped after placing it, or after adding receivers to its transfer
// record, before their journal rows, writes the missing rows now.
void CTransportProtocol::journalTransitIfMissing(const QDateTime& time)
{
    const COrmixMessage& message = m_incomingMessage->message;
    bool answered = false;
    const QStringList journaled = CTransportJournals::instance()->journaledTransitReceivers(message.messageId, message.secrecy, &answered);
    if (!answered)
        return;
    const QSet<QString> held(journaled.cbegin(), journaled.cend());
    QStringList missing;
    for (const QString& receiver : qAsConst(m_relayReceivers)) {
        if (!held.contains(receiver))
            missing << receiver;
    }
    if (missing.isEmpty())
        return;
    log(QStringLiteral("Прием транзитного сообщения с id '%1' был прерван до записи в журнал транзитных. Запись делается сейчас.")
            .arg(message.messageId),
        ErrorCategory);
    journalTransitMessage(time, message.dir().absolutePath(), remoteAbonentName(), missing);
}

void CTransportProtocol::receivedTransitMessage(const QDateTime& time, const QString& folder, const QString& from,
                                                const QStringList& relayReceivers)
{
    CConnectionManager* manager = m_manager;
    QMetaObject::invokeMethod(
        manager, [manager, folder] { manager->loadNewMessage(MessageDirTransit, folder); }, Qt::QueuedConnection);
    journalTransitMessage(time, folder, from, relayReceivers);
}

void CTransportProtocol::journalTransitMessage(const QDateTime& time, const QString& folder, const QString& from,
                                               const QStringList& relayReceivers)
{
    CTransportJournals::instance()->addTransitMessage(placedRecord(folder), time, from, relayReceivers);
}

// The record of the message being received, as it lies in folder (moved there, or a
// copy): the one in memory, which a folder move or copy leaves as it was, not read again.
COrmixMessage CTransportProtocol::placedRecord(const QString& folder) const
{
    COrmixMessage message = m_incomingMessage->message;
    message.filePath = QDir(folder).absoluteFilePath(MessageInfoFileName);
    return message;
}
