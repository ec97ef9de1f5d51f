/*
 * Runs the automatic deletion of sent messages. checkAutoDelete, called with the daemon mutex held
 * whenever a status is saved, queues a held output message once every receiver has a selected
 * status, and starts the main-thread timer through a queued call. Each tick, under the mutex,
 * flags every queued held message as deleted, then deletes it at once when no client may write its
 * level, or else asks those clients one round at a time. autoDeletionResponse deletes the message
 * once the last asked client has agreed. A message the queues no longer hold is removed only when
 * its folder still holds that same id.
 */
#include "cautodeletion.h"

#include "cabonentqueues.h"
#include "_ctransportipcproxy.h"
#include "cabstractmanagerowner.h"
#include "cautodeletionmessages.h"
#include "cdaemonlocker.h"
#include "cinterfacetasks.h"
#include "cloglevelscope.h"
#include "cmessagestatuses.h"
#include "ctaskoutputmessageautodeleted.h"
#include "ctransportjournals.h"
#include "global.h"
#include "globalfiledescriptors.h"

#include <sys/stat.h>

namespace {

const QString Source = QStringLiteral("CConnectionManager");

bool removeFolder(const QString& path)
{
    // A second attempt follows a failed first one; true when either attempt succeeds.
    return Global::removeTree(path) || Global::removeTree(path);
}

// Of the entry itself: a link planted in place of the folder is not the folder.
bool isFolder(const QString& path)
{
    struct stat info {};
    return Global::entryStatus(path, &info) && S_ISDIR(info.st_mode);
}

// True only when each receiver's model holds at least one selected status, so a receiver with just
// Sent fails when Delivered and Read are selected. An empty receiver list passes.
bool receiversReady(const QList<MessageAbonent>& receivers, const CMessageStatuses& statuses,
                    const QList<int>& selected)
{
    for (const MessageAbonent& receiver : receivers) {
        // An empty statuses set is not asked for models and counts as no model, so the check
        // fails.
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

CAutoDeletion::CAutoDeletion(CAbstractManagerOwner* owner, CAbonentQueues& queues, QObject* parent)
    : QObject(parent)
    , m_owner(owner)
    , m_queues(queues)
{
    // Interval in milliseconds from the settings: 1300 when unset, with 200 and 60000 as limits.
    m_timer.setInterval(CSettings().intValue(QStringLiteral("Details/transportAutoDeleteTickInterval"), 1300, 200, 60000));
    connect(&m_timer, &QTimer::timeout, this, &CAutoDeletion::autoDeleteTick);
}

// Only the pointer is kept; the owner keeps the settings and changes them under the mutex.
void CAutoDeletion::setSettings(const CAutoDeletionMessages* settings, std::function<QSet<quint64>(int)> clients)
{
    m_settings = settings;
    m_clients = std::move(clients);
}

void CAutoDeletion::checkAutoDelete(const QString& messageId, const QList<MessageAbonent>& receivers,
                                    const CMessageStatuses& statuses)
{
    ORMIX_TRACE;
    // Emitted before the early returns, so tests see every call, including those that queue
    // nothing.
    emit checkRequested(messageId);
    // With no status selected nothing is queued, not even a message without receivers, which
    // receiversReady would pass.
    if (!m_settings || !m_settings->outputEnabled() || m_settings->selectedOutputStatuses().isEmpty())
        return;
    if (!receiversReady(receivers, statuses, m_settings->selectedOutputStatuses()))
        return;
    // Only a message the queues still hold is queued; its folder path is taken now so that the
    // folder can be found after the message leaves the queues.
    const CAbonentQueues::TransmitMessagePtr message = m_queues.messageById(messageId);
    if (!message)
        return;
    const CLogLevelScope scope(message->level());
    Global::debug(Source, QStringLiteral("Сообщение с id '%1' поставлено в очередь на автоудаление").arg(messageId),
                  Global::MessagesAutodeleteCategory);
    AutoDeleteEntry entry;
    entry.messageId = messageId;
    entry.dirPath = message->message.dir().absolutePath();
    m_entries.append(entry);
    // The caller may run in a protocol thread; the timer belongs to the main thread.
    QMetaObject::invokeMethod(
        &m_timer,
        [this] {
            if (!m_timer.isActive())
                m_timer.start();
        },
        Qt::QueuedConnection);
}

void CAutoDeletion::autoDeleteTick()
{
    ORMIX_TRACE;
    // The list is shared with checkAutoDelete, which runs under the same mutex from protocol
    // threads.
    CDaemonLocker lock(m_owner->mutex());
    if (m_entries.isEmpty())
        return;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const CAbonentQueues::TransmitMessagePtr message = m_queues.messageById(it->messageId);
        // Log lines take the message's level, or the level of its folder's path when it is no
        // longer held.
        const CLogLevelScope scope(message ? message->level() : Global::levelOfPath(it->dirPath));
        if (!message) {
            removeUnloadedMessage(QStringLiteral("При проверке автоудаления"), it->messageId, it->dirPath,
                                  Global::MessagesAutodeleteCategory);
            it = m_entries.erase(it);
            continue;
        }
        // Set on every tick, before any client answers, so protocols polling the flag stop handing
        // the message on.
        message->deleted = true;
        // Only clients that may write the message's level are asked, and hear of it.
        const QSet<quint64> clients = m_clients ? m_clients(message->level()) : QSet<quint64>();
        if (clients.isEmpty()) {
            const AutoDeleteEntry entry = *it;
            it = m_entries.erase(it);
            deleteOutputMessageAutoDelete(entry.messageId, entry.dirPath);
            continue;
        }
        // A new round goes out only when nobody is pending. With clients {1,2}, if 1 refuses and 2
        // agrees, pending empties with allAgree false, and the next tick asks both again.
        if (it->pending.isEmpty()) {
            it->pending = clients;
            it->allAgree = true;
            emit _CTransportIpcProxy::instance()->autoDeletionRequest(it->messageId, message->level());
        }
        ++it;
    }
    // checkAutoDelete starts the timer again when a new entry comes.
    if (m_entries.isEmpty())
        m_timer.stop();
}

// Only the first answer of a client that was asked counts: a repeated or unasked
// answer would otherwise count for a client that has not agreed.
void CAutoDeletion::autoDeletionResponse(quint64 clientId, const QString& messageId, bool canDelete, int clientLevels)
{
    ORMIX_TRACE;
    // The id is the client's word until an entry matches it.
    const CLogLevelScope asker(Global::highestLevel(clientLevels));
    CDaemonLocker lock(m_owner->mutex());
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [&](const AutoDeleteEntry& entry) {
                                     return entry.messageId == messageId && entry.pending.contains(clientId);
                                 });
    if (it == m_entries.end()) {
        Global::debug(Source, QStringLiteral("Ответ клиента на запрос автоудаления сообщения с id '%1' не ожидался и не учитывается")
                                  .arg(messageId),
                      Global::MessagesAutodeleteCategory);
        return;
    }
    it->pending.remove(clientId);
    if (!canDelete)
        it->allAgree = false;
    // Deletion waits until every asked client has answered and none has refused in this round.
    if (!canDelete || !it->pending.isEmpty() || !it->allAgree)
        return;
    // The entry is copied first because erase invalidates the iterator.
    const AutoDeleteEntry entry = *it;
    m_entries.erase(it);
    deleteOutputMessageAutoDelete(entry.messageId, entry.dirPath);
}

void CAutoDeletion::deleteOutputMessageAutoDelete(const QString& messageId, const QString& dirPath)
{
    ORMIX_TRACE;
    // The message is looked up again because it may have left the queues since it was listed.
    // Callers hold the mutex.
    const CAbonentQueues::TransmitMessagePtr message = m_queues.messageById(messageId);
    const CLogLevelScope scope(message ? message->level() : Global::levelOfPath(dirPath));
    if (!message) {
        // Failures on this path are logged with category 0; the tick logs its own failures under
        // the autodelete category.
        removeUnloadedMessage(QStringLiteral("При автоудалении"), messageId, dirPath, 0);
        return;
    }
    // The queues drop the message before its folder is touched, so no protocol gets it while the
    // folder is removed.
    m_queues.dropMessage(message);
    // The folder's statuses file is what a queued journal line would be restored from.
    CTransportJournals::instance()->commitQueued();
    // A missing folder is only logged, and the status, update and task below still follow, as they
    // do after a removal.
    if (!isFolder(dirPath)) {
        Global::debug(Source, QStringLiteral("Не удалось обнаружить каталог сообщения с id '%1' ('%2') для автоматического удаления")
                                  .arg(messageId, dirPath),
                      Global::MessagesAutodeleteCategory);
    } else if (!removeFolder(dirPath)) {
        Global::debug(Source, QStringLiteral("Ошибка автоматического удаления. Не удалось удалить каталог исходящего сообщения с id '%1' ('%2')")
                                  .arg(messageId, dirPath));
        // After a failed removal the warning goes to the message's level. The function returns
        // before any status is recorded, and the message stays out of the queues.
        m_owner->createWarningTask(QStringLiteral("Ошибка автоматического удаления"),
                                   QStringLiteral("Не удалось удалить каталог исходящего сообщения с id '%1' ('%2')")
                                       .arg(messageId, dirPath),
                                   message->level());
        emit _CTransportIpcProxy::instance()->updateMessage(messageId, false, message->level());
        return;
    } else {
        Global::debug(Source, QStringLiteral("Исходящее сообщение с id '%1' ('%2') было успешно удалено автоматически")
                                  .arg(messageId, dirPath),
                      Global::MessagesAutodeleteCategory);
    }
    // Recorded only once the folder is gone, whether it was removed here or was already missing.
    CTransportJournals::instance()->addOutputMessageStatus({ &message->message }, QDateTime::currentDateTime(),
                                                           CMessageStatusModel::DeletedBySender,
                                                           QStringLiteral("<i>автоудаление</i>"));
    emit _CTransportIpcProxy::instance()->updateMessage(messageId, false, message->level());
    CTaskOutputMessageAutoDeleted task;
    task.messageId = messageId;
    // The task is saved among the tasks of the message's own level.
    task.secrecy = message->level();
    CInterfaceTasks::saveAndAnnounce(task, task.secrecy, Source);
}

// A queued message the manager no longer holds: its folder goes only when it still
// holds the same message.
void CAutoDeletion::removeUnloadedMessage(const QString& prefix, const QString& messageId, const QString& dirPath,
                                          int failureCategory)
{
    // No message is held, so the folder's path gives the level.
    const CLogLevelScope scope(Global::levelOfPath(dirPath));
    const QString head = QStringLiteral("%1 не удалось обнаружить сообщение с id '%2'.").arg(prefix, messageId);
    if (!isFolder(dirPath)) {
        Global::debug(Source, QStringLiteral("%1 Его каталог также отсутствует '%2'.").arg(head, dirPath),
                      Global::MessagesAutodeleteCategory);
        return;
    }
    COrmixMessage found;
    // The folder's message is loaded to compare ids, so a folder now holding another message is
    // kept.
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
    // The update carries the level of the removed folder's path.
    emit _CTransportIpcProxy::instance()->updateMessage(messageId, false, Global::levelOfPath(dirPath));
}
