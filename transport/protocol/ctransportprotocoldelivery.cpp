#include "ctransportprotocol.h"

#include "_ctransportipcproxy.h"
#include "cabstractmanagerowner.h"
#include "cdaemonlocker.h"
#include "cfolderflush.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "ctaskmessagestatus.h"
#include "ctransportjournals.h"
#include "global.h"

#include <QSet>

namespace {

// A delivery recorded again, after a crash before its progress was saved, finds its
// statuses there already.
bool hasRow(const CMessageStatusModel& model, int status, const QString& details)
{
    for (int row = 0; row < model.rowCount(); ++row) {
        const CMessageStatusModel::Item* item = model.item(row);
        if (item->status == status && item->comment == details)
            return true;
    }
    return false;
}

} // namespace

// Recording a delivery: the peer confirmed the transit information of a message sent
// over this connection.
//
// The statuses are renamed into place before the progress that says the transfer is
// done, and one flush of their folder makes both last: a crash before it leaves the
// message to be offered again (the peer, holding it already, confirms once more), never
// delivered without its statuses. Both are on disk before anything else is told. Journal calls and task files are written without the daemon
// mutex; the shared records are changed under it.
void CTransportProtocol::markOutputMessageAsDelivered(bool asInput)
{
    const CConnectionManager::TransmitMessagePtr message = m_outgoingMessage;
    const QString id = message->message.messageId;
    const bool transit = m_outgoingProgress.transit();
    workLog(CAbstractManagerOwner::WorkLogPlain, QStringLiteral("Сообщение id: %1 полностью передано").arg(id));
    setUseful(true);
    CFolderFlush flushes; // the statuses and the progress go to the disk together
    const QStringList tasks = sendedOutputMessage(message->dirType, message->message, remoteAbonentName(), asInput,
                                                  m_deliveryReceivers);
    saveDeliveredProgress();
    flushes.flush();
    for (const QString& path : tasks)
        m_manager->newTask(path);
    {
        CDaemonLocker lock(m_owner->mutex());
        m_manager->dataTransmitted(remoteAbonentFilteredName(), message);
    }
    emit _CTransportIpcProxy::instance()->messageProgress(id, m_outgoingProgress.abonentNames(), 100, transit);
    dropOutgoingMessage();
    emit _CTransportIpcProxy::instance()->updateMessage(id, transit);
}

// Progress 100 and state 1 for every receiver the transfer served.
void CTransportProtocol::saveDeliveredProgress()
{
    QString error;
    {
        CDaemonLocker lock(m_owner->mutex());
        // A deleted message's folder is gone; saving would make it again.
        if (m_outgoingMessage->deleted)
            return;
        CTransmitInfo& record = m_outgoingMessage->transmitInfo;
        for (const QString& receiver : qAsConst(m_deliveryReceivers)) {
            if (CTransmitInfo::Info* info = record.info(receiver)) {
                info->progress = 100;
                info->state = CTransmitInfo::Info::Transmitted;
            }
        }
        record.updateTransmited();
        error = record.save(m_outgoingMessage->message.dir());
    }
    if (!error.isEmpty())
        log(QStringLiteral("Не удалось сохранить прогресс передачи сообщения %1 (id: %2). %3")
                .arg(outgoingDirPath(), m_outgoingMessage->message.messageId, error),
            ErrorCategory);
}

// Status 2 for each receiver the peer serves on this daemon's behalf, status 3 for the
// peer itself when it took the message as its own; journalled, and kept in
// "message.states" of an output message or sent back as status tasks for a relayed one.
QStringList CTransportProtocol::sendedOutputMessage(MessageDirType dirType, const COrmixMessage& message,
                                                    const QString& remoteName, bool asInput,
                                                    const QStringList& deliveryReceivers)
{
    if (dirType != MessageDirOutput && dirType != MessageDirTransit)
        return {};
    // The record in memory is the one on disk, which never changes; a message deleted
    // meanwhile has no folder left to record statuses for.
    if (!QFileInfo::exists(message.filePath)) {
        log(QStringLiteral("Не удалось загрузить переданное сообщение из каталога %1 для записи его статусов. %2")
                .arg(message.dir().absolutePath(), QStringLiteral("Файл сообщения не существует")),
            ErrorCategory);
        return {};
    }
    const QDateTime now = QDateTime::currentDateTime();
    const QString peer = Global::filteredName(remoteName);
    const QSet<QString> served(deliveryReceivers.cbegin(), deliveryReceivers.cend());
    QList<DeliveryStatus> statuses;
    for (const MessageAbonent& receiver : qAsConst(message.receivers)) {
        if (receiver.filteredName == peer) {
            if (asInput)
                statuses.append({ receiver.filteredName, CMessageStatusModel::Delivered, QString() });
        } else if (served.contains(receiver.filteredName)) {
            statuses.append({ receiver.filteredName, CMessageStatusModel::SentToTransit, remoteName });
        }
    }
    QStringList tasks;
    CTransportJournals* journals = CTransportJournals::instance();
    for (const DeliveryStatus& status : qAsConst(statuses)) {
        const auto value = CMessageStatusModel::Status(status.status);
        if (dirType == MessageDirOutput) {
            journals->addOutputMessageStatus(message.messageId, message.secrecy, status.receiver, now, value, status.details);
            continue;
        }
        journals->addTransitMessageStatus(message.messageId, message.secrecy, status.receiver, now, value, status.details);
        const QString path = saveStatusTask(message, status, now);
        if (!path.isEmpty())
            tasks.append(path);
    }
    if (dirType == MessageDirOutput && !statuses.isEmpty())
        addDeliveryStatuses(message, statuses, now);
    return tasks;
}

QString CTransportProtocol::saveStatusTask(const COrmixMessage& message, const DeliveryStatus& status, const QDateTime& now)
{
    CTaskMessageStatus task;
    task.messageId = message.messageId;
    task.secrecy = message.secrecy;
    task.receiver = status.receiver;
    task.taskReceiver = message.sender;
    task.dateTime = now.toUTC();
    task.status = status.status;
    task.details = status.details;
    const QDir dir = Global::tasksToTransportDir(0);
    const QString name = Global::nextTaskFileName(dir);
    if (name.isEmpty()) {
        log(QStringLiteral("Не удалось подобрать имя для задачи изменения статуса сообщения"), ErrorCategory);
        return QString();
    }
    const QString path = dir.absoluteFilePath(name);
    const QString error = task.save(path, false);
    if (!error.isEmpty()) {
        log(QStringLiteral("Не удалось сохранить задачу изменения статуса сообщения в файл '%1'. %2").arg(path, error), ErrorCategory);
        return QString();
    }
    return path;
}

// "message.states" is shared with the status tasks the manager applies: read, changed
// and saved under the mutex. The automatic deletion is asked once the statuses are saved.
void CTransportProtocol::addDeliveryStatuses(const COrmixMessage& message, const QList<DeliveryStatus>& statuses,
                                             const QDateTime& now)
{
    const QString text = QStringLiteral("Не удалось добавить статус для для только что переданного сообщения %1 (id: %2) т.к. ");
    const QString path = message.dir().absolutePath();
    CDaemonLocker lock(m_owner->mutex());
    CMessageStatuses file;
    QString error = file.load(message.dir());
    if (!error.isEmpty()) {
        log(text.arg(path, message.messageId) + QStringLiteral("не удалось загрузить статусы сообщения. %1").arg(error), ErrorCategory);
        return;
    }
    if (file.isEmpty())
        return;
    if (file.messageId != message.messageId) {
        log(text.arg(path, file.messageId)
                + QStringLiteral("идентификатор сообщения не совпадает с идентификатором в файле статусов %1").arg(message.messageId),
            ErrorCategory);
        return;
    }
    bool appended = false;
    for (const DeliveryStatus& status : statuses) {
        CMessageStatusModel* model = file.model(status.receiver);
        if (!model || hasRow(*model, status.status, status.details))
            continue;
        model->addStatus(now, CMessageStatusModel::Status(status.status), status.details);
        appended = true;
    }
    if (!appended)
        return;
    error = file.save(message.dir());
    if (!error.isEmpty()) {
        log(text.arg(path, message.messageId) + QStringLiteral("не удалось сохранить статусы сообщения. %1").arg(error), ErrorCategory);
        return;
    }
    m_owner->checkAutoDelete(message.messageId, message.receivers, file);
}
