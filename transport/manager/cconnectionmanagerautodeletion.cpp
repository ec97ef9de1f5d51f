// Automatic deletion of sent messages: queuing, the tick that asks the operator's
// client programs, their answers, and the deletion itself.
#include "cconnectionmanager.h"

#include "_ctransportipcproxy.h"
#include "cabstractmanagerowner.h"
#include "cautodeletionmessages.h"
#include "cdaemonlocker.h"
#include "cmessagestatuses.h"
#include "ctaskoutputmessageautodeleted.h"
#include "ctransportjournals.h"
#include "global.h"

#include <QFileInfo>

namespace {

const QString Source = QStringLiteral("CConnectionManager");

// Tries the recursive removal a second time when the first attempt reports failure; the result is
// true when either attempt removes the folder.
bool removeFolder(const QString& path)
{
    return QDir(path).removeRecursively() || QDir(path).removeRecursively();
}

// True only when each receiver has a status model holding at least one selected status: with
// selected {A, B}, a receiver whose model holds only B counts as reached. An empty statuses object
// fails any receiver, and an empty receivers list passes.
bool receiversReady(const QList<MessageAbonent>& receivers, const CMessageStatuses& statuses,
                    const QList<int>& selected)
{
    for (const MessageAbonent& receiver : receivers) {
        const CMessageStatusModel* model = statuses.isEmpty() ? nullptr : statuses.model(receiver.filteredName);
        if (!model)
            return false;
        const bool reached = std::any_of(selected.begin(), selected.end(), [model](int status) {
            return model->contains(CMessageStatusModel::Status(status));
        });
        if (!reached)
            return false;
    }
    return true;
}

} // namespace

// Writes the task under the next free file name of interface task folder 0 and announces its path
// through the IPC proxy only when the save reports no error; otherwise it logs and returns false.
bool CConnectionManager::saveInterfaceTask(const CTask& task, const QString& source)
{
    const QDir dir = Global::tasksToInterfaceDir(0);
    const QString path = dir.absoluteFilePath(Global::nextTaskFileName(dir));
    const QString error = task.save(path, false);
    if (!error.isEmpty()) {
        Global::debug(source, QStringLiteral("Не удалось создать задачу для интерфейса. %1").arg(error));
        return false;
    }
    emit _CTransportIpcProxy::instance()->newTask(path);
    return true;
}

// The clients function is called at each tick to learn which client ids must agree; when it is
// left empty, no client is asked and queued messages are deleted at once.
void CConnectionManager::setAutoDeletion(const CAutoDeletionMessages* settings,
                                         std::function<QSet<quint64>()> clients)
{
    m_autoDeletion = settings;
    m_autoDeletionClients = std::move(clients);
}

void CConnectionManager::checkAutoDelete(const QString& messageId, const QList<MessageAbonent>& receivers,
                                         const CMessageStatuses& statuses)
{
    ORMIX_TRACE;
    // Nothing is queued while the settings are unset, output deletion is off or no status is
    // selected.
    if (!m_autoDeletion || !m_autoDeletion->outputEnabled() || m_autoDeletion->selectedOutputStatuses().isEmpty())
        return;
    if (!receiversReady(receivers, statuses, m_autoDeletion->selectedOutputStatuses()))
        return;
    // A message the manager no longer indexes is not queued. The folder path is taken now, so the
    // tick can still find the folder if the message is forgotten later.
    const TransmitMessagePtr message = m_messagesById.value(messageId);
    if (!message)
        return;
    Global::debug(Source, QStringLiteral("Сообщение с id '%1' поставлено в очередь на автоудаление").arg(messageId),
                  Global::MessagesAutodeleteCategory);
    AutoDeleteEntry entry;
    entry.messageId = messageId;
    entry.dirPath = message->message.dir().absolutePath();
    m_autoDeleteEntries.append(entry);
    // The caller may run in a protocol thread; the timer belongs to the main thread.
    QMetaObject::invokeMethod(
        &m_autoDeleteTimer,
        [this] {
            // Only an idle timer is started, so a new entry does not restart a running interval
            // and push the next tick back.
            if (!m_autoDeleteTimer.isActive())
                m_autoDeleteTimer.start();
        },
        Qt::QueuedConnection);
}

void CConnectionManager::autoDeleteTick()
{
    ORMIX_TRACE;
    CDaemonLocker lock(m_owner->mutex());
    if (m_autoDeleteEntries.isEmpty())
        return;
    const QSet<quint64> clients = m_autoDeletionClients ? m_autoDeletionClients() : QSet<quint64>();
    for (auto it = m_autoDeleteEntries.begin(); it != m_autoDeleteEntries.end();) {
        const TransmitMessagePtr message = m_messagesById.value(it->messageId);
        // The message left the index after it was queued: its folder is checked and removed by
        // path, and the entry is dropped.
        if (!message) {
            removeUnloadedMessage(QStringLiteral("При проверке автоудаления"), it->messageId, it->dirPath,
                                  Global::MessagesAutodeleteCategory);
            it = m_autoDeleteEntries.erase(it);
            continue;
        }
        // Marked before the clients answer, so dataForAbonent no longer offers it to a protocol
        // while the decision is pending.
        message->deleted = true;
        // With no client to ask, the entry is deleted right away; it is copied first because erase
        // invalidates the iterator it came from.
        if (clients.isEmpty()) {
            const AutoDeleteEntry entry = *it;
            it = m_autoDeleteEntries.erase(it);
            deleteOutputMessageAutoDelete(entry.messageId, entry.dirPath);
            continue;
        }
        // A request goes out only when no client is pending: on the entry's first tick, or after a
        // round in which someone refused and everyone answered, which starts a fresh round with
        // allAgree reset.
        if (it->pending.isEmpty()) {
            it->pending = clients;
            it->allAgree = true;
            emit _CTransportIpcProxy::instance()->autoDeletionRequest(it->messageId);
        }
        ++it;
    }
    if (m_autoDeleteEntries.isEmpty())
        m_autoDeleteTimer.stop();
}

// Only the first answer of a client that was asked counts: a repeated or unasked
// answer would otherwise count for a client that has not agreed.
void CConnectionManager::autoDeletionResponse(quint64 clientId, const QString& messageId, bool canDelete)
{
    ORMIX_TRACE;
    CDaemonLocker lock(m_owner->mutex());
    // The entry must name this message and still wait for this client: with clients {1, 2} asked,
    // a second answer from 1 finds no entry and is only logged.
    const auto it = std::find_if(m_autoDeleteEntries.begin(), m_autoDeleteEntries.end(),
                                 [&](const AutoDeleteEntry& entry) {
                                     return entry.messageId == messageId && entry.pending.contains(clientId);
                                 });
    if (it == m_autoDeleteEntries.end()) {
        Global::debug(Source, QStringLiteral("Ответ клиента на запрос автоудаления сообщения с id '%1' не ожидался и не учитывается")
                                  .arg(messageId),
                      Global::MessagesAutodeleteCategory);
        return;
    }
    it->pending.remove(clientId);
    if (!canDelete)
        it->allAgree = false;
    // A refusal spoils the round but keeps the entry. Deletion follows only when the last pending
    // client agrees and nobody in the round refused.
    if (!canDelete || !it->pending.isEmpty() || !it->allAgree)
        return;
    const AutoDeleteEntry entry = *it;
    m_autoDeleteEntries.erase(it);
    deleteOutputMessageAutoDelete(entry.messageId, entry.dirPath);
}

void CConnectionManager::deleteOutputMessageAutoDelete(const QString& messageId, const QString& dirPath)
{
    ORMIX_TRACE;
    // A message that disappeared between queuing and this call is handled by path only, with its
    // failures logged in category 0.
    const TransmitMessagePtr message = m_messagesById.value(messageId);
    if (!message) {
        removeUnloadedMessage(QStringLiteral("При автоудалении"), messageId, dirPath, 0);
        return;
    }
    // Dropped from every queue and index before the folder is touched, so a failed removal still
    // leaves the message out of the model.
    dropMessage(message);
    // A folder that is already gone is only logged; the deletion still counts, so the journal
    // status and the interface task below are still produced.
    if (!QFileInfo(dirPath).isDir()) {
        Global::debug(Source, QStringLiteral("Не удалось обнаружить каталог сообщения с id '%1' ('%2') для автоматического удаления")
                                  .arg(messageId, dirPath),
                      Global::MessagesAutodeleteCategory);
    } else if (!removeFolder(dirPath)) {
        Global::debug(Source, QStringLiteral("Ошибка автоматического удаления. Не удалось удалить каталог исходящего сообщения с id '%1' ('%2')")
                                  .arg(messageId, dirPath));
        // When the folder stays on disk, the operator is warned and the message is reported
        // updated, and no journal status or deleted task is recorded.
        m_owner->createWarningTask(QStringLiteral("Ошибка автоматического удаления"),
                                   QStringLiteral("Не удалось удалить каталог исходящего сообщения с id '%1' ('%2')")
                                       .arg(messageId, dirPath));
        emit _CTransportIpcProxy::instance()->updateMessage(messageId, false);
        return;
    } else {
        Global::debug(Source, QStringLiteral("Исходящее сообщение с id '%1' ('%2') было успешно удалено автоматически")
                                  .arg(messageId, dirPath),
                      Global::MessagesAutodeleteCategory);
    }
    CTransportJournals::instance()->addOutputMessageStatus({ &message->message }, QDateTime::currentDateTime(),
                                                           CMessageStatusModel::DeletedBySender,
                                                           QStringLiteral("<i>автоудаление</i>"));
    emit _CTransportIpcProxy::instance()->updateMessage(messageId, false);
    CTaskOutputMessageAutoDeleted task;
    task.messageId = messageId;
    task.secrecy = message->message.secrecy;
    saveInterfaceTask(task, Source);
}

// A queued message the manager no longer holds: its folder goes only when it still
// holds the same message.
void CConnectionManager::removeUnloadedMessage(const QString& prefix, const QString& messageId, const QString& dirPath,
                                               int failureCategory)
{
    // The caller's failureCategory is used for load failures, mismatched ids and failed removals;
    // a missing folder and a successful removal log in the auto-deletion category.
    const QString head = QStringLiteral("%1 не удалось обнаружить сообщение с id '%2'.").arg(prefix, messageId);
    if (!QFileInfo(dirPath).isDir()) {
        Global::debug(Source, QStringLiteral("%1 Его каталог также отсутствует '%2'.").arg(head, dirPath),
                      Global::MessagesAutodeleteCategory);
        return;
    }
    // The id comes from loading the folder itself, since the path alone cannot tell whose folder
    // it now is.
    COrmixMessage found;
    const QString error = found.load(QDir(dirPath));
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("%1 Однако его каталог существует '%2' и из него не удалось загрузить сообщение '%3'.")
                                  .arg(head, dirPath, error),
                      failureCategory);
        return;
    }
    if (found.messageId != messageId) {
        Global::debug(Source, QStringLiteral("%1 Однако его каталог существует '%2' и в нем располагается другое сообщение с id '%3'.")
                                  .arg(head, dirPath, found.messageId),
                      failureCategory);
        return;
    }
    if (!removeFolder(dirPath)) {
        Global::debug(Source, QStringLiteral("%1 Однако его каталог существует '%2' и его не удалось удалить.").arg(head, dirPath),
                      failureCategory);
        return;
    }
    Global::debug(Source, QStringLiteral("%1 Однако его каталог существует '%2' и был успешно удален.").arg(head, dirPath),
                  Global::MessagesAutodeleteCategory);
    emit _CTransportIpcProxy::instance()->updateMessage(messageId, false);
}
