#include "cdeliveryrecorder.h"

#include "cabstractmanagerowner.h"
#include "cautodeletion.h"
#include "cdaemonlocker.h"
#include "cfolderflush.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "ctaskmessagestatus.h"
#include "ctransferhost.h"
#include "ctransportjournals.h"
#include "global.h"
#include "globalfiles.h"

#include <QFileInfo>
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

void logError(const QString& text)
{
    CTransferHost::log(text, CTransferHost::ErrorCategory);
}

} // namespace

CDeliveryRecorder::CDeliveryRecorder(CAutoDeletion* autoDeletion, CAbstractManagerOwner* owner)
    : m_autoDeletion(autoDeletion)
    , m_owner(owner)
{
}

QStringList CDeliveryRecorder::record(const CAbonentQueues::TransmitMessagePtr& message, const QString& peer, bool asInput,
                                      const QStringList& receivers)
{
    CFolderFlush flushes; // the statuses and the progress go to the disk together
    const QStringList tasks = recordStatuses(*message, peer, asInput, receivers);
    saveDeliveredProgress(message, receivers);
    flushes.flush();
    return tasks;
}

// Progress 100 and state 1 for every receiver the transfer served.
void CDeliveryRecorder::saveDeliveredProgress(const CAbonentQueues::TransmitMessagePtr& message,
                                              const QStringList& receivers)
{
    QString error;
    {
        CDaemonLocker lock(m_owner->mutex());
        // A deleted message's folder is gone; saving would make it again.
        if (message->deleted)
            return;
        CTransmitInfo& record = message->transmitInfo;
        for (const QString& receiver : qAsConst(receivers)) {
            if (CTransmitInfo::Info* info = record.info(receiver)) {
                info->progress = 100;
                info->state = CTransmitInfo::Info::Transmitted;
            }
        }
        record.updateTransmited();
        error = record.save(message->message.dir());
    }
    if (!error.isEmpty())
        logError(QStringLiteral("Не удалось сохранить прогресс передачи сообщения %1 (id: %2). %3")
                     .arg(message->message.dir().absolutePath(), message->message.messageId, error));
}

// Status 2 for each receiver the peer serves on this daemon's behalf, status 3 for the
// peer itself when it took the message as its own; journalled, and kept in
// "message.states" of an output message or sent back as status tasks for a relayed one.
// An output message's lines are queued for a commit shared with other deliveries: its
// "message.states", flushed here, holds them, and the start restores a line a crash took
// (CQueueLoader).
QStringList CDeliveryRecorder::recordStatuses(const CAbonentQueues::TransmitMessage& unit, const QString& peer, bool asInput,
                                              const QStringList& receivers)
{
    const MessageDirType dirType = unit.dirType;
    const COrmixMessage& message = unit.message;
    if (dirType != MessageDirOutput && dirType != MessageDirTransit)
        return {};
    // The record in memory is the one on disk, which never changes; a message deleted
    // meanwhile has no folder left to record statuses for.
    if (!QFileInfo::exists(message.filePath)) {
        logError(QStringLiteral("Не удалось загрузить переданное сообщение из каталога %1 для записи его статусов. %2")
                     .arg(message.dir().absolutePath(), QStringLiteral("Файл сообщения не существует")));
        return {};
    }
    const QDateTime now = QDateTime::currentDateTime();
    const QString peerFiltered = Global::filteredName(peer);
    const QSet<QString> served(receivers.cbegin(), receivers.cend());
    QList<DeliveryStatus> statuses;
    for (const MessageAbonent& receiver : qAsConst(message.receivers)) {
        if (receiver.filteredName == peerFiltered) {
            if (asInput)
                statuses.append({ receiver.filteredName, CMessageStatusModel::Delivered, QString() });
        } else if (served.contains(receiver.filteredName)) {
            statuses.append({ receiver.filteredName, CMessageStatusModel::SentToTransit, peer });
        }
    }
    QStringList tasks;
    CTransportJournals* journals = CTransportJournals::instance();
    for (const DeliveryStatus& status : qAsConst(statuses)) {
        const auto value = CMessageStatusModel::Status(status.status);
        if (dirType == MessageDirOutput) {
            journals->queueOutputMessageStatus(message.messageId, unit.level(), status.receiver, now, value, status.details);
            continue;
        }
        journals->addTransitMessageStatus(message.messageId, unit.level(), status.receiver, now, value, status.details);
        const QString path = saveStatusTask(unit, status, now);
        if (!path.isEmpty())
            tasks.append(path);
    }
    if (dirType == MessageDirOutput && !statuses.isEmpty())
        addDeliveryStatuses(message, statuses, now);
    return tasks;
}

// Filed in "toTransport" of the message's own level: a status of a message is as secret
// as the message, and the relay sends a task only at the level of the tree it lies in.
QString CDeliveryRecorder::saveStatusTask(const CAbonentQueues::TransmitMessage& unit, const DeliveryStatus& status,
                                          const QDateTime& now)
{
    const COrmixMessage& message = unit.message;
    CTaskMessageStatus task;
    task.messageId = message.messageId;
    task.secrecy = unit.level();
    task.receiver = status.receiver;
    task.taskReceiver = message.sender;
    task.dateTime = now.toUTC();
    task.status = status.status;
    task.details = status.details;
    const QDir dir = Global::tasksToTransportDir(task.secrecy);
    const QString name = Global::nextTaskFileName(dir);
    if (name.isEmpty()) {
        logError(QStringLiteral("Не удалось подобрать имя для задачи изменения статуса сообщения"));
        return QString();
    }
    const QString path = dir.absoluteFilePath(name);
    // Flushed with the progress, before the served folder goes: nothing could write it again.
    const QString error = task.save(path, false, Global::NameFlushed);
    if (!error.isEmpty()) {
        logError(QStringLiteral("Не удалось сохранить задачу изменения статуса сообщения в файл '%1'. %2").arg(path, error));
        return QString();
    }
    return path;
}

// "message.states" is shared with the status tasks the manager applies: read, changed
// and saved under the mutex. The automatic deletion is asked once the statuses are saved.
void CDeliveryRecorder::addDeliveryStatuses(const COrmixMessage& message, const QList<DeliveryStatus>& statuses,
                                             const QDateTime& now)
{
    const QString text = QStringLiteral("Не удалось добавить статус для для только что переданного сообщения %1 (id: %2) т.к. ");
    const QString path = message.dir().absolutePath();
    CDaemonLocker lock(m_owner->mutex());
    CMessageStatuses file;
    QString error = file.load(message.dir());
    if (!error.isEmpty()) {
        logError(text.arg(path, message.messageId) + QStringLiteral("не удалось загрузить статусы сообщения. %1").arg(error));
        return;
    }
    if (file.isEmpty())
        return;
    if (file.messageId != message.messageId) {
        logError(text.arg(path, file.messageId)
                 + QStringLiteral("идентификатор сообщения не совпадает с идентификатором в файле статусов %1").arg(message.messageId));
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
        logError(text.arg(path, message.messageId) + QStringLiteral("не удалось сохранить статусы сообщения. %1").arg(error));
        return;
    }
    m_autoDeletion->checkAutoDelete(message.messageId, message.receivers, file);
}
