#include "creceivedmessageplacer.h"

#include "_ctransportipcproxy.h"
#include "cabstractmanagerowner.h"
#include "cdaemonlocker.h"
#include "cqueueloader.h"
#include "cstagetimes.h"
#include "cinterfacetasks.h"
#include "cmessagestatuses.h"
#include "cpacketmessagetransitinfo.h"
#include "csettings.h"
#include "ctransferhost.h"
#include "ctransportjournals.h"
#include "cverifiedlength.h"
#include "filesync.h"
#include "global.h"
#include "globalfiledescriptors.h"
#include "messagestore.h"

#include <QRandomGenerator>
#include <QSet>

#include <cerrno>
#include <sys/stat.h>

namespace {

// How many names a folder tries before the store counts as full.
const int NameAttempts = 100;

QDir kindDir(MessageDirType kind, int secrecy)
{
    return kind == MessageDirInput ? Global::inputMessagesDir(secrecy) : Global::transitMessagesDir(secrecy);
}

QString kindName(MessageDirType kind)
{
    return kind == MessageDirInput ? QStringLiteral("во входящие") : QStringLiteral("в транзитные");
}

// Makes the names in a held folder last; a folder that is not there has none to keep.
void syncHeld(const Platform::FolderHandle& folder)
{
    if (!folder.isOpen())
        return;
    CStageTimes::Scope flush(CStageTimes::Disk);
    folder.sync();
}

// A part without a count of checked bytes goes at the next start whatever its transfer
// record holds, so that record is written over where it lies, without the new file (an
// inode made and one freed) of a safe save. Flushed when lasting: a transit folder is
// sent on only with it, while nothing reads the record of an input folder (the daemon
// never loads it, the operator's program shows it when it loads), so a power loss may
// leave that one as it likes. False when the part has a count or no such record, or the
// write failed: then it is saved safely.
bool rewriteUncounted(const Platform::FolderHandle& held, const CTransmitInfo& info, bool lasting)
{
    struct stat counted {};
    if (!held.isOpen() || held.stat(QFile::encodeName(VerifiedLengthFileName), &counted) || errno != ENOENT)
        return false;
    QFile file;
    if (!Global::openRegularFile(file, held, QFile::encodeName(TransmitInfoFileName),
                                 QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::ExistingOnly | QIODevice::Unbuffered)
             .isEmpty())
        return false;
    const QByteArray bytes = info.bytes();
    return file.write(bytes) == bytes.size() && (!lasting || FileSync::syncFile(file));
}

// The statuses of a folder that is not placed yet, which nobody reads: written unnamed
// and named once whole, without the staged name and old copy of a safe save; the
// folder's flush before its rename makes the name last. Its bytes are not flushed: a
// received message's first statuses follow from its being in "input/", and the start
// writes them again where a power loss took them (CQueueLoader). One an earlier attempt
// left there is replaced.
QString writeUnplacedStatuses(const Platform::FolderHandle& held, const QString& path, const QByteArray& bytes)
{
    Global::WholeFile how;
    how.mode = Global::fileModeFor(path);
    Global::WholeFile::Step failedAt = Global::WholeFile::Opening;
    const QString error = Global::writeFileAt(held, path, bytes, how, &failedAt);
    if (failedAt != Global::WholeFile::Naming || errno != EEXIST)
        return error;
    how.place = Global::WholeFile::Replace;
    return Global::writeFileAt(held, path, bytes, how, &failedAt);
}

} // namespace

CReceivedMessagePlacer::CReceivedMessagePlacer(CTransferHost& host, CAbonentQueues* queues, CAbstractManagerOwner* owner)
    : m_host(host)
    , m_queues(queues)
    , m_owner(owner)
{
}

CReceivedMessagePlacer::Step CReceivedMessagePlacer::start(const CAbonentQueues::TransmitMessagePtr& message,
                                                           const QString& receivingId,
                                                           const CPacketMessageTransitInfo& transit)
{
    m_message = message;
    m_receivingId = receivingId;
    m_host.log(QStringLiteral("Получена транзитная информация"));
    const QString own = m_queues->ownFilteredName();
    {
        CDaemonLocker lock(m_owner->mutex());
        m_message->transmitInfo.dateTime = QDateTime::currentDateTime();
    }
    m_alsoInput = false;
    m_transitReceivers = transit.receivers;
    m_transitRoute = transit.route;
    // Only the message's own receivers: an entry for anyone else would never be served.
    // Sets keep this linear in the number of receivers, which may run to thousands.
    m_relayReceivers.clear();
    const QSet<QString> named(m_transitReceivers.cbegin(), m_transitReceivers.cend());
    QSet<QString> taken;
    for (const MessageAbonent& receiver : qAsConst(m_message->message.receivers)) {
        const QString& name = receiver.filteredName;
        if (name != own && named.contains(name) && !taken.contains(name)) {
            taken.insert(name);
            m_relayReceivers.append(name);
        }
    }
    if (CSettings().debugTransportTransit())
        m_host.log(QStringLiteral("Получатели '%1'; маршрут сообщения '%2'")
                       .arg(m_transitReceivers.join(QStringLiteral("', '")), m_transitRoute.join(QStringLiteral("', '"))),
                   CTransferHost::ErrorCategory);
    // A sender hands a message over for this station or for receivers of it: naming
    // neither, the information was damaged, and taking it for a repeat would lose the
    // message.
    if (!m_transitReceivers.contains(own) && m_relayReceivers.isEmpty())
        return fail(QStringLiteral("Транзитная информация сообщения с id '%1' от абонента '%2' не называет ни нас, ни получателей сообщения "
                                   "('%3'): она повреждена. Сообщение сохраняется и будет передано заново. Отправка пакета с внутренней ошибкой.")
                        .arg(m_message->message.messageId, m_host.peerName(), m_transitReceivers.join(QStringLiteral("', '"))));
    switch (m_message->dirType) {
    case MessageDirInput:
        return placeInputMessage();
    case MessageDirTransit:
        return placeTransitMessage();
    default:
        return placeIncompleteMessage();
    }
}

// The message lies in input/: it was taken as input before, and a sender that missed
// that confirmation (killed, or the line broke) must still learn it was delivered,
// whether or not the transfer also serves relay receivers.
CReceivedMessagePlacer::Step CReceivedMessagePlacer::placeInputMessage()
{
    m_alsoInput = m_transitReceivers.contains(m_queues->ownFilteredName());
    if (m_alsoInput)
        completeInputBookkeeping(m_message->message);
    if (!m_relayReceivers.isEmpty()) {
        return startCopy(MessageDirTransit, QStringLiteral("У нас уже есть данное сообщение во входящих. Копируем его в транзитные."),
                         QStringLiteral("Получена транзитная информация. Копируем имеющееся входящее сообщение в каталог 'транзитные'."),
                         QStringLiteral("Не удалось скопировать входящее сообщение с id %1 в транзитные. Не удалось подобрать имя для каталога."));
    }
    m_host.log(QStringLiteral("Ошибка логики! У нас уже есть данное сообщение во входящих, но сообщение не является транзитным"));
    m_host.workLog(CAbstractManagerOwner::WorkLogPlain, QStringLiteral("Получена транзитная информация. Повторный прием сообщения."));
    repeatedReception();
    return Placed;
}

CReceivedMessagePlacer::Step CReceivedMessagePlacer::placeTransitMessage()
{
    m_alsoInput = m_transitReceivers.contains(m_queues->ownFilteredName());
    // A daemon stopped after it placed both folders, before its confirmation, holds the
    // input folder already: what it may have missed is done there, and no second copy made.
    CAbonentQueues::TransmitMessagePtr input;
    if (m_alsoInput) {
        CDaemonLocker lock(m_owner->mutex());
        input = m_queues->inputMessageById(m_message->message.messageId);
    }
    if (input)
        completeInputBookkeeping(input->message);
    if (m_alsoInput && !input) {
        return startCopy(MessageDirInput, QStringLiteral("У нас уже есть данное сообщение в транзитных. Копируем его во входящие."),
                         QStringLiteral("Получена транзитная информация. Копируем имеющееся транзитное сообщение в каталог 'входящие'."),
                         QStringLiteral("Не удалось скопировать транзитное сообщение с id %1 во входящие. Не удалось подобрать имя для каталога."));
    }
    return finishNextTick();
}

CReceivedMessagePlacer::Step CReceivedMessagePlacer::placeIncompleteMessage()
{
    const COrmixMessage& message = m_message->message;
    m_alsoInput = m_transitReceivers.contains(m_queues->ownFilteredName());
    if (m_alsoInput && CTransportJournals::instance()->haveInputMessageReceived(message.messageId, m_message->level())) {
        m_host.log(QStringLiteral("Во входящем журнале есть запись о приеме данного сообщения"));
        m_alsoInput = false;
    }
    if (m_alsoInput && !m_relayReceivers.isEmpty()) {
        return startCopy(MessageDirTransit, QStringLiteral("Это одновременно и входящее и транзитное через нас сообщение, копируем его в транзитные"),
                         QStringLiteral("Получена транзитная информация. Копируем новое входящее сообщение в каталог 'транзитные'."),
                         QStringLiteral("Не удалось скопировать принимаемое сообщение с id %1 в транзитные. Не удалось подобрать имя для каталога."));
    }
    return finishNextTick();
}

// Nothing to copy: the next tick places the message.
CReceivedMessagePlacer::Step CReceivedMessagePlacer::finishNextTick()
{
    m_host.workLog(CAbstractManagerOwner::WorkLogPlain, QStringLiteral("Получена транзитная информация"));
    return Finishing;
}

// Starts copying the message folder under a hidden name in the kind's folder.
CReceivedMessagePlacer::Step CReceivedMessagePlacer::startCopy(MessageDirType kind, const QString& logText,
                                                               const QString& workLogText, const QString& failureText)
{
    m_host.log(logText);
    m_host.workLog(CAbstractManagerOwner::WorkLogPlain, workLogText);
    const COrmixMessage& message = m_message->message;
    const QDir parent = kindDir(kind, m_message->level());
    QString folder;
    if (Global::makePath(parent)) {
        for (int attempt = 0; attempt < 100 && folder.isEmpty(); ++attempt) {
            const QString candidate = parent.absoluteFilePath(
                QStringLiteral(".copy_%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
            // Made private and given the configured rights, as every other message folder:
            // renamed into place, it keeps them.
            if (Global::makeNewFolder(candidate))
                folder = candidate;
        }
    }
    if (folder.isEmpty()) {
        const QString text = QStringLiteral("Ошибка приема сообщения '%1' (id: %2). %3. Отправка пакета с внутренней ошибкой.")
                                 .arg(message.dir().absolutePath(), message.messageId, failureText.arg(message.messageId));
        return fail(text);
    }
    m_copyKind = kind;
    m_copyFolder = folder;
    m_dirCopy.start(message.dir().absolutePath(), folder);
    return Copying;
}

CReceivedMessagePlacer::Step CReceivedMessagePlacer::copyStep()
{
    m_dirCopy.copyTick();
    if (m_dirCopy.isActive())
        return Copying;
    if (!m_dirCopy.errorText().isEmpty()) {
        QString reason = m_dirCopy.errorText();
        if (reason.endsWith(QLatin1Char('.')))
            reason.chop(1);
        const QString text = QStringLiteral("Ошибка копирования каталога сообщения. %1. Сброс передачи текущего сообщения.").arg(reason);
        m_copyFolder.clear();
        return fail(text);
    }
    m_host.report(QStringLiteral("Копирование успешно завершено"));
    return Finishing;
}

CReceivedMessagePlacer::Step CReceivedMessagePlacer::finishStep()
{
    const QDateTime now = QDateTime::currentDateTime();
    QString failure;
    {
        CDaemonLocker lock(m_owner->mutex());
        // The records saved below share their folder's flush, before the answer goes.
        CFolderFlush flushes;
        switch (m_message->dirType) {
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
    if (failure.isEmpty())
        return Placed;
    return fail(failure);
}

CReceivedMessagePlacer::Step CReceivedMessagePlacer::fail(const QString& text)
{
    m_host.workLog(CAbstractManagerOwner::WorkLogError, text);
    m_failure = text;
    return Failed;
}

void CReceivedMessagePlacer::abort()
{
    m_dirCopy.abort();
    dropCopy();
    m_transitRoute.clear();
    m_message.clear();
}

// A transit copy of an input message: it serves the relay receivers only.
QString CReceivedMessagePlacer::finishFromInput(const QDateTime& now)
{
    CTransmitInfo info;
    fillTransmitInfo(info, now, false);
    return publishTransitCopy(info, now);
}

QString CReceivedMessagePlacer::finishFromTransit(const QDateTime& now)
{
    const COrmixMessage& message = m_message->message;
    if (!m_copyFolder.isEmpty()) {
        saveReceivedStatuses(m_copyFolder, now);
        QString copy;
        const QString failure = publishCopy(nullptr, &copy);
        if (!failure.isEmpty())
            return failure;
        m_host.log(QStringLiteral("Сообщение с id '%1' было успешно скопировано из транзитных во входящие '%2'").arg(m_receivingId, copy));
        receivedInputMessage(copy, now);
        m_queues->loader()->addInputMessage(placedRecord(copy));
    }
    m_host.log(QStringLiteral("У нас уже есть данное сообщение в транзитных. Дополняем список получателей."));
    CTransmitInfo& info = m_message->transmitInfo;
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
        m_host.log(QStringLiteral("В транзитной информации нет новых данных"), CTransferHost::ErrorCategory);
        journalTransitIfMissing(now);
        return QString();
    }
    info.updateTransmited();
    const QString error = info.save(message.dir());
    if (!error.isEmpty()) {
        m_host.log(QStringLiteral("Не удалось сохранить transmit.info для сообщения %1 (id: %2). %3").arg(message.dir().absolutePath(), message.messageId, error),
                   CTransferHost::ErrorCategory);
        return QString();
    }
    journalTransitMessage(now, message.dir().absolutePath(), m_host.peerName(), m_relayReceivers);
    m_queues->assignMessage(m_message);
    emit _CTransportIpcProxy::instance()->updateMessage(message.messageId, true, m_message->level());
    return QString();
}

// The input folder is placed before the transit copy is published: when this is cut
// short in between, the peer offers the message again, finds it in "input/" and the
// copy is made then.
QString CReceivedMessagePlacer::finishFromIncomplete(const QDateTime& now)
{
    const COrmixMessage& message = m_message->message;
    const QString id = message.messageId;
    const bool hasAttachments = !message.attachments.isEmpty();
    CTransmitInfo info;
    fillTransmitInfo(info, now, true);
    // Every record below goes into the folder reached here once.
    const Platform::FolderHandle held = Global::openDataFolder(message.dir());
    const Platform::FolderHandle* records = held.isOpen() ? &held : nullptr;
    const bool toTransit = !m_alsoInput && !m_relayReceivers.isEmpty();
    const QString saveError = rewriteUncounted(held, info, toTransit) ? QString() : info.save(message.dir(), records);
    if (!saveError.isEmpty()) {
        const QString text = QStringLiteral("Не удалось сохранить transmit.info для сообщения %1 (id: %2). %3").arg(message.dir().absolutePath(), id, saveError);
        if (toTransit)
            return text; // a transit folder without it would never be sent on
        m_host.log(text, CTransferHost::ErrorCategory);
    }
    if (!m_alsoInput && m_relayReceivers.isEmpty()) {
        repeatedReception();
        return QString();
    }
    if (m_alsoInput)
        saveReceivedStatuses(message.dir().absolutePath(), now, records);
    // Whole and checked: the receiving direction's record of what was checked stays behind.
    CVerifiedLength::remove(message.dir(), records);
    QString folder;
    const QString moveError = moveIncoming(m_alsoInput ? MessageDirInput : MessageDirTransit, held, &folder);
    if (!moveError.isEmpty()) {
        dropCopy();
        return moveError;
    }
    if (hasAttachments)
        emit _CTransportIpcProxy::instance()->updateMessage(id, false, m_message->level());
    m_queues->removeIncompleteMessage(m_message);
    if (!m_alsoInput) {
        receivedTransitMessage(now, folder, m_host.peerName(), m_relayReceivers);
        emit _CTransportIpcProxy::instance()->newMessage(MessageDirTransit, folder);
        return QString();
    }
    receivedInputMessage(folder, now);
    m_queues->loader()->addInputMessage(placedRecord(folder));
    if (m_relayReceivers.isEmpty())
        return QString();
    return publishTransitCopy(info, now);
}

// The relay receivers' own copy beside an input message, journaled and announced.
QString CReceivedMessagePlacer::publishTransitCopy(const CTransmitInfo& info, const QDateTime& now)
{
    QString copy;
    const QString failure = publishCopy(&info, &copy);
    if (!failure.isEmpty())
        return failure;
    receivedTransitMessage(now, copy, m_host.peerName(), m_relayReceivers);
    emit _CTransportIpcProxy::instance()->newMessage(MessageDirTransit, copy);
    return QString();
}

// everyReceiver: an entry for each receiver of the message (the relay receivers still to
// be served, the others not this daemon's task); else for the relay receivers only.
void CReceivedMessagePlacer::fillTransmitInfo(CTransmitInfo& info, const QDateTime& now, bool everyReceiver) const
{
    info.internalClear();
    info.messageId = m_message->message.messageId;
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
    for (const MessageAbonent& receiver : qAsConst(m_message->message.receivers)) {
        if (relay.contains(receiver.filteredName))
            info.addInfo(receiver.filteredName, 0, CTransmitInfo::Info::NotTransmitted);
        else
            info.addInfo(receiver.filteredName, 100, CTransmitInfo::Info::NotOurs);
    }
}

// Moves the message folder out of "incomplete/"; the error text or empty.
QString CReceivedMessagePlacer::moveIncoming(MessageDirType kind, const Platform::FolderHandle& held, QString* newPath)
{
    const QString id = m_message->message.messageId;
    const QString folder = m_message->message.dir().absolutePath();
    // The record was written unflushed with the part: it goes to the disk with the folder.
    if (held.isOpen() && !FileSync::syncFileAt(held, QFile::encodeName(MessageInfoFileName)))
        return QStringLiteral("Не удалось сбросить на диск запись принимаемого сообщения с id %1 в '%2'. %3")
            .arg(id, folder, qt_error_string(errno));
    switch (placeFolder(folder, held, kind, newPath)) {
    case FolderPlaced:
        return QString();
    case NoName:
        return QStringLiteral("Не удалось переместить принимаемое сообщение с id %1 %2. Не удалось подобрать имя для каталога.").arg(id, kindName(kind));
    default:
        return QStringLiteral("Не удалось перенести сообщение с id %1 из принимаемых %2. Ошибка переименования из '%3' в '%4'")
            .arg(id, kindName(kind), folder, *newPath);
    }
}

// Gives the finished copy its transfer record (when info is given) and its place.
QString CReceivedMessagePlacer::publishCopy(const CTransmitInfo* info, QString* newPath)
{
    const QString id = m_message->message.messageId;
    const QString copy = m_copyFolder;
    const Platform::FolderHandle held = Global::openDataFolder(QDir(copy));
    const Platform::FolderHandle* records = held.isOpen() ? &held : nullptr;
    QString error;
    if (info) {
        error = info->save(QDir(copy), records);
        if (!error.isEmpty())
            error = QStringLiteral("Не удалось изменить информацию о передаче сообщения из каталога '%1'. %2").arg(copy, error);
    }
    if (error.isEmpty() && !CVerifiedLength::remove(QDir(copy), records))
        error = QStringLiteral("Не удалось удалить файл '%1' из копии сообщения с id %2").arg(VerifiedLengthFileName, id);
    if (error.isEmpty()) {
        switch (placeFolder(copy, held, m_copyKind, newPath)) {
        case FolderPlaced:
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
void CReceivedMessagePlacer::dropCopy()
{
    if (m_copyFolder.isEmpty())
        return;
    Global::removeTree(m_copyFolder);
    m_copyFolder.clear();
}

// The folder takes the next free name by a rename that never replaces: no empty folder
// is made first to hold the name, which would cost an inode and its removal per message.
CReceivedMessagePlacer::PlaceResult CReceivedMessagePlacer::placeFolder(const QString& folder, const Platform::FolderHandle& held,
                                                                        MessageDirType kind, QString* newPath) const
{
    newPath->clear();
    const QDir parent = kindDir(kind, m_message->level());
    if (!Global::makePath(parent))
        return NoName;
    // What the folder holds reaches the disk before the name that publishes it.
    CFolderFlush::take(folder);
    if (held.isOpen())
        syncHeld(held.folder(QByteArrayLiteral("files")));
    syncHeld(held);
    // Both ends are reached by descriptor: a link planted on the way leads nowhere. The
    // folder left is flushed as well as the one entered: ext4 without a journal may
    // write one of the two after a power loss and not the other, and a part left in
    // "incomplete/" without a count goes at the next start.
    if (!Global::renameToNextName(folder, parent, NameAttempts, newPath, true))
        return errno == EEXIST ? NoName : RenameFailed;
    return FolderPlaced;
}

// Nothing new: the message is dropped and the peer told that it was not taken as input.
void CReceivedMessagePlacer::repeatedReception()
{
    const COrmixMessage& message = m_message->message;
    const QString text = QStringLiteral("Повторный прием сообщения с id '%1' секретностью '%2', получено от '%3', отправитель '%4'")
                             .arg(message.messageId, QString::number(m_message->level()), m_host.peerName(), message.sender);
    m_host.report(text, CTransferHost::ErrorCategory, CAbstractManagerOwner::WorkLogWarning);
    if (m_message->dirType != MessageDirIncomplete)
        return;
    const QString folder = message.dir().absolutePath();
    if (!Global::removeTree(folder) && !Global::removeTree(folder))
        m_host.log(QStringLiteral("Не удалось удалить каталог повторно принятого сообщения '%1'").arg(folder), CTransferHost::ErrorCategory);
    if (!message.attachments.isEmpty())
        emit _CTransportIpcProxy::instance()->updateMessage(message.messageId, false, m_message->level());
    m_queues->removeIncompleteMessage(m_message);
}

// The notice is on disk before the journal row: a daemon stopped between the two finds
// no row when the sender offers the message again, or at its start (CQueueLoader), and
// gives the row again. The operator may then see a notice twice, but never misses one.
// The row waits for a commit shared with other messages, and the notice's name, for a
// flush of its folder shared the same way before that commit; the operator hears of the
// message once it is committed.
void CReceivedMessagePlacer::receivedInputMessage(const QString& folder, const QDateTime& time)
{
    const COrmixMessage message = placedRecord(folder);
    // Among the tasks of the message's own level: a lower level learns nothing of it.
    QString path;
    const QString taskError = CInterfaceTasks::saveNewInputMessage(message.messageId, folder, m_message->level(), &path);
    if (!taskError.isEmpty())
        m_host.log(QStringLiteral("Не удалось создать задачу для интерфейса с уведомлением о получении нового сообщения '%1' (id: %2). %3")
                       .arg(folder, message.messageId, taskError),
                   CTransferHost::ErrorCategory);
    const bool announce = taskError.isEmpty();
    CTransportJournals::instance()->queueReceivedInputMessage(message, time, [folder, path, announce] {
        emit _CTransportIpcProxy::instance()->newMessage(MessageDirInput, folder);
        if (announce)
            CInterfaceTasks::announce(path);
    }, &CInterfaceTasks::flushNamed);
}

// Written before the folder is placed in "input/", so that it never lies there without
// its statuses. unplaced: the folder held, when it is not placed yet.
void CReceivedMessagePlacer::saveReceivedStatuses(const QString& folder, const QDateTime& time, const Platform::FolderHandle* unplaced)
{
    const COrmixMessage& message = m_message->message;
    CMessageStatuses statuses;
    statuses.setReceived(message.messageId, message.created, time);
    const QString error = unplaced
        ? writeUnplacedStatuses(*unplaced, QDir(folder).absoluteFilePath(MessageStatesFileName), statuses.bytes())
        : statuses.save(QDir(folder));
    if (!error.isEmpty())
        m_host.log(QStringLiteral("Не удалось сохранить файл статусов для только что полученного сообщение из каталога %1. %2").arg(folder, error),
                   CTransferHost::ErrorCategory);
}

// A message of ours offered again while it lies in "input/": the sender missed the
// confirmation, perhaps because this daemon stopped while it placed the message. What
// that cut short (statuses, journal row, the notice) is done now.
void CReceivedMessagePlacer::completeInputBookkeeping(const COrmixMessage& message)
{
    const QString folder = message.dir().absolutePath();
    const QDateTime now = QDateTime::currentDateTime();
    CDaemonLocker lock(m_owner->mutex());
    if (!QFileInfo::exists(message.dir().filePath(MessageStatesFileName)))
        saveReceivedStatuses(folder, now);
    bool answered = false;
    if (CTransportJournals::instance()->haveInputMessageReceived(message.messageId, m_message->level(), &answered) || !answered)
        return;
    m_host.log(QStringLiteral("Прием сообщения с id '%1' был прерван до записи в журнал входящих. Запись делается сейчас.").arg(message.messageId),
               CTransferHost::ErrorCategory);
    receivedInputMessage(folder, now);
}

// The same message offered again to a relay that holds it in "transit/" and has nothing
// new to add: a relay stopped after placing it, or after adding receivers to its transfer
// record, before their journal rows, writes the missing rows now.
void CReceivedMessagePlacer::journalTransitIfMissing(const QDateTime& time)
{
    const COrmixMessage& message = m_message->message;
    bool answered = false;
    const QStringList journaled = CTransportJournals::instance()->journaledTransitReceivers(message.messageId, m_message->level(), &answered);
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
    m_host.log(QStringLiteral("Прием транзитного сообщения с id '%1' был прерван до записи в журнал транзитных. Запись делается сейчас.")
                   .arg(message.messageId),
               CTransferHost::ErrorCategory);
    journalTransitMessage(time, message.dir().absolutePath(), m_host.peerName(), missing);
}

void CReceivedMessagePlacer::receivedTransitMessage(const QDateTime& time, const QString& folder, const QString& from,
                                                const QStringList& relayReceivers)
{
    CAbonentQueues* queues = m_queues;
    QMetaObject::invokeMethod(
        queues, [queues, folder] { queues->loader()->loadNewMessage(MessageDirTransit, folder); }, Qt::QueuedConnection);
    journalTransitMessage(time, folder, from, relayReceivers);
}

void CReceivedMessagePlacer::journalTransitMessage(const QDateTime& time, const QString& folder, const QString& from,
                                               const QStringList& relayReceivers)
{
    CTransportJournals::instance()->addTransitMessage(placedRecord(folder), time, from, relayReceivers);
}

// The record of the message being received, as it lies in folder (moved there, or a
// copy): the one in memory, which a folder move or copy leaves as it was, not read again.
COrmixMessage CReceivedMessagePlacer::placedRecord(const QString& folder) const
{
    COrmixMessage message = m_message->message;
    message.filePath = QDir(folder).absoluteFilePath(MessageInfoFileName);
    return message;
}

QString CReceivedMessagePlacer::reserveFolder(const QDir& parent, QString* error)
{
    error->clear();
    if (!Global::makePath(parent)) {
        *error = QStringLiteral("Не удалось создать каталог %1").arg(parent.absolutePath());
        return QString();
    }
    QString path;
    if (Global::takeNextName(parent, NameAttempts, Global::makeNewFolder, &path))
        return path;
    if (errno != EEXIST)
        *error = QStringLiteral("Не удалось создать каталог %1").arg(path);
    return QString();
}
