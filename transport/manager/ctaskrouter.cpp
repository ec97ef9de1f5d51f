/*
 * Handles task packets from peers under the daemon mutex. taskReceived decodes the bytes and
 * dispatches by type. A status task passes these checks in order: the level is served, it came
 * from the right peer, its level matches the held message, its receiver is known, and there is
 * disk room. It is then applied here (journal, the output message's statuses, an interface task)
 * or saved one hop further into "toTransport" and handed to the queue loader. A deletion task
 * removes an incomplete message's folder when its sender sent it. The only state kept between
 * packets is the lazily read hop limit.
 */
#include "ctaskrouter.h"

#include "cabonentqueues.h"
#include "_ctransportipcproxy.h"
#include "cabstractmanagerowner.h"
#include "cautodeletion.h"
#include "cconnectionregisters.h"
#include "cdaemonlocker.h"
#include "cloglevelscope.h"
#include "cqueueloader.h"
#include "cinterfacetasks.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "ctaskmessagestatus.h"
#include "ctaskoutputmessagedeleted.h"
#include "ctransportjournals.h"
#include "freespace.h"
#include "global.h"

namespace {

const QString Source = QStringLiteral("CConnectionManager");

QString statusText(int status)
{
    return CMessageStatusModel::statusName(CMessageStatusModel::Status(status));
}

// Status 2 is kept once per transit node (its comment); any other status once.
bool hasStatus(const CMessageStatusModel& model, const CTaskMessageStatus& task)
{
    if (task.status != CMessageStatusModel::SentToTransit)
        return model.contains(CMessageStatusModel::Status(task.status));
    // For SentToTransit, each row's comment names a transit node. For example, with rows
    // (SentToTransit, "a") and a task receiver "b" the answer is false, so a second transit status
    // is recorded.
    for (int row = 0; row < model.rowCount(); ++row) {
        const CMessageStatusModel::Item* item = model.item(row);
        if (item->status == CMessageStatusModel::SentToTransit && item->comment == task.receiver)
            return true;
    }
    return false;
}

} // namespace

CTaskRouter::CTaskRouter(CAbstractManagerOwner* owner, CAbonentQueues& queues, const CConnectionRegisters& registers,
                         CAutoDeletion& autoDeletion, std::function<void()> prioritiesWanted)
    : m_owner(owner)
    , m_queues(queues)
    , m_registers(registers)
    , m_autoDeletion(autoDeletion)
    , m_prioritiesWanted(std::move(prioritiesWanted))
{
}

CTaskRouter::Answer CTaskRouter::taskReceived(const QString& peerFilteredName, const QByteArray& bytes)
{
    ORMIX_TRACE;
    // The lock spans decoding, dispatch and any relay. relayStatusTask calls the loader's
    // loadTask, which asserts that the mutex is held.
    CDaemonLocker lock(m_owner->mutex());
    QString error;
    const std::unique_ptr<CTask> task = CTask::fromByteArray(bytes, &error);
    if (!error.isEmpty() || !task) {
        // Not confirmed: the peer keeps it, and sets it aside once a check shows it came intact.
        Global::debug(Source, QStringLiteral("Не удалось распознать только что полученную задачу: %1").arg(error), 0);
        return Never;
    }
    switch (task->type()) {
    case CTask::MessageStatus:
        // NotNow can come only from here: statusTaskReceived returns false solely when hasRoomFor
        // fails. The encoded packet size is what is checked against free space.
        return statusTaskReceived(peerFilteredName, static_cast<CTaskMessageStatus&>(*task), bytes.size()) ? Taken : NotNow;
    case CTask::OutputMessageDeleted:
        // A deletion task is always answered Taken, whether it was applied, refused or failed on
        // disk.
        deletionTaskReceived(peerFilteredName, static_cast<const CTaskOutputMessageDeleted&>(*task));
        return Taken;
    default:
        // An unknown type is answered Taken after a warning, so it is settled rather than kept by
        // the peer.
        warn(QStringLiteral("Получена неизвестная задача типа %1").arg(task->type()));
        return Taken;
    }
}

void CTaskRouter::warn(const QString& text)
{
    Global::debug(Source, text, 0);
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning, text);
}

bool CTaskRouter::hasRoomFor(const QString& peer, const CTaskMessageStatus& task, qint64 size)
{
    // Called only after the level is known to be served, so task.secrecy names a real level
    // folder.
    if (FreeSpace::hasRoomFor(task.secrecy, size))
        return true;
    warn(QStringLiteral("Недостаточно места для приема задачи изменения статуса сообщения id: '%1' от абонента '%2'. "
                            "Задача остается у абонента до следующего соединения.")
                 .arg(task.messageId, peer));
    return false;
}

int CTaskRouter::unknownLevel() const
{
    // If the owner serves 3 levels and Global::SecrecyLevelCount is not smaller, the lines go to
    // level 2. The result is below both counts.
    return qMin(m_owner->secrecyLevelsCount(), Global::SecrecyLevelCount) - 1;
}

void CTaskRouter::refuseTask(const QString& peer, const QString& reason)
{
    // Technical log only, unlike warn, which also writes the work log.
    Global::debug(Source, QStringLiteral("Задача от абонента '%1' отклонена: %2").arg(peer, reason), 0);
}

// From the abonent at which the status was reached, or from the transit node that serves it.
bool CTaskRouter::statusTaskFromRightPeer(const QString& peer, const CTaskMessageStatus& task) const
{
    const QString receiver = Global::filteredName(task.receiver);
    // An empty peer is always refused. Otherwise the peer must be the status's receiver itself, or
    // the transit node the queues give for that receiver.
    return !peer.isEmpty() && (peer == receiver || m_queues.transitNode(receiver) == peer);
}

bool CTaskRouter::statusTaskReceived(const QString& peer, CTaskMessageStatus& task, qint64 size)
{
    // An out-of-range secrecy still gets its lines logged, under unknownLevel.
    const bool served = task.secrecy >= 0 && task.secrecy < m_owner->secrecyLevelsCount();
    const CLogLevelScope scope(served ? task.secrecy : unknownLevel());
    Global::debug(Source, QStringLiteral("Получена задача типа %1 - изменение статуса сообщения id: %2, секретность %3, абонент '%4' на %5 (%6). Hops: %7.")
                              .arg(task.type())
                              .arg(task.messageId)
                              .arg(task.secrecy)
                              .arg(task.receiver, statusText(task.status))
                              .arg(task.status)
                              .arg(task.hops),
                  Global::TransportTasksCategory);
    // Written before any check, so refused tasks also show in the work log.
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogPlain,
                          QStringLiteral("Получена задача изменения статуса исходящего сообщения. id: %1, секретность: %2, получатель сообщения: %3, новый статус '%4'.")
                              .arg(task.messageId)
                              .arg(task.secrecy)
                              .arg(task.receiver, statusText(task.status)));
    if (!served) {
        // Refusals return true, so the packet is answered Taken and not offered again.
        refuseTask(peer, QStringLiteral("уровень секретности %1 не обслуживается").arg(task.secrecy));
        return true;
    }
    if (!statusTaskFromRightPeer(peer, task)) {
        refuseTask(peer, QStringLiteral("статус получателя '%1' может прислать только он сам или его транзитный узел").arg(task.receiver));
        return true;
    }
    const CAbonentQueues::TransmitMessagePtr message = m_queues.messageById(task.messageId);
    // While a message is held, the remaining lines go to its level's logs instead.
    const CLogLevelScope messageScope(message ? message->level() : -1);
    // Only a held message of another level refuses the task. One not held passes, and is later
    // only journaled, or relayed.
    if (message && message->level() != task.secrecy) {
        refuseTask(peer, QStringLiteral("секретность %1 не совпадает с секретностью сообщения %2").arg(task.secrecy).arg(message->level()));
        return true;
    }
    const QString taskReceiver = Global::filteredName(task.taskReceiver);
    // Dropped unless addressed to this node or to an abonent the queues know.
    if (taskReceiver != m_queues.ownFilteredName() && !m_queues.knowsAbonent(taskReceiver)) {
        warn(QStringLiteral("Получена задача изменения статуса сообщения id: %1 для абонента '%2', которого нет в списке "
                                "абонентов. Задача удаляется.")
                     .arg(task.messageId, task.taskReceiver));
        return true;
    }
    // Room is checked after every refusal, so only an acceptable task can be answered NotNow.
    if (!hasRoomFor(peer, task, size))
        return false;
    if (taskReceiver == m_queues.ownFilteredName())
        applyStatusTask(task);
    else
        relayStatusTask(task);
    return true;
}

void CTaskRouter::applyStatusTask(CTaskMessageStatus& task)
{
    const QString receiver = Global::filteredName(task.receiver);
    const auto status = CMessageStatusModel::Status(task.status);
    // Journaled first, so the status is kept even when the message is not held or is not in the
    // output folder.
    CTransportJournals::instance()->addOutputMessageStatus(task.messageId, task.secrecy, receiver, task.dateTime.toLocalTime(),
                                                           status, task.details);
    const CAbonentQueues::TransmitMessagePtr message = m_queues.messageById(task.messageId);
    if (!message) {
        Global::debug(Source, QStringLiteral("Не удалось найти сообщение для обработки задачи изменения статуса"),
                      Global::TransportTasksCategory);
        return;
    }
    const QDir dir = message->message.dir();
    // Only an output message carries a statuses file to update.
    if (message->dirType != MessageDirOutput) {
        Global::debug(Source, QStringLiteral("Найденное сообщение располагается не в каталоге исходящих, а в каталоге %1").arg(dir.absolutePath()), 0);
        return;
    }
    CMessageStatuses statuses;
    QString error = statuses.load(dir);
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("Не удалось загрузить статусы сообщения '%1'(id: %2). %3").arg(dir.absolutePath(), task.messageId, error), 0);
        return;
    }
    CMessageStatusModel* model = statuses.model(receiver);
    if (!model) {
        Global::debug(Source, QStringLiteral("Не удалось найти модель статусов для абонента '%1' в сообщении '%2'(id: %3)")
                                  .arg(task.receiver, dir.absolutePath(), task.messageId),
                      0);
        return;
    }
    // A duplicate, or any status after a final one, returns before the interface task. The
    // interface therefore hears only of newly stored statuses.
    if (hasStatus(*model, task)) {
        Global::debug(Source, QStringLiteral("У получателя данного сообщения уже есть данный статус"), 0);
        return;
    }
    if (model->containsFinalStatus()) {
        Global::debug(Source, QStringLiteral("У получателя уже есть финальный статус. Новый статус не сохраняется."),
                      Global::TransportTasksCategory);
        return;
    }
    model->addStatus(task.dateTime.toLocalTime(), status, task.details);
    error = statuses.save(dir);
    // If the save fails, auto-deletion and the UI update are skipped, but the interface task is
    // still written.
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("Не удалось сохранить статусы сообщения '%1'(id: %2). %3").arg(dir.absolutePath(), task.messageId, error), 0);
    } else {
        m_autoDeletion.checkAutoDelete(task.messageId, message->message.receivers, statuses);
        emit _CTransportIpcProxy::instance()->updateMessage(task.messageId, false, task.secrecy);
    }

    QString path;
    // Saved at the task's level, and announced only when the save succeeded.
    error = CInterfaceTasks::save(task, task.secrecy, &path);
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("Не удалось транслировать задачу для интерфейса. %1").arg(error), 0);
        return;
    }
    Global::debug(Source, QStringLiteral("Задача транслируется для интерфейса"), Global::TransportTasksCategory);
    CInterfaceTasks::announce(path);
}

// Filed in "toTransport" of the task's own level, one hop further, and queued towards
// the task receiver.
void CTaskRouter::relayStatusTask(CTaskMessageStatus& task)
{
    // Zero means the setting has not been read yet. It is then read once from CSettings.
    if (m_taskMaxHops == 0)
        m_taskMaxHops = CSettings().transportTaskMaxHops();
    if (!task.nextHop(m_taskMaxHops)) {
        // The text shows hops plus one: a task at hops 9 is reported as 10.
        const QString text = QStringLiteral("Задача прошла слишком много транзитных узлов (%1) и будет удалена. Возможно в сети есть зацикленный маршрут.")
                                 .arg(int(task.hops) + 1);
        Global::debug(Source, text, 0);
        m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning, text);
        return;
    }
    const QDir dir = Global::tasksToTransportDir(task.secrecy);
    // A fresh file name from Global::nextTaskFileName in the level's "toTransport" folder.
    const QString path = dir.absoluteFilePath(Global::nextTaskFileName(dir));
    // On the disk before the peer is told it was taken, and removes its own.
    const QString error = task.save(path, false, Global::NameFlushed);
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("Не удалось создать транзитную задачу. %1").arg(error), 0);
        return;
    }
    // The result is ignored: if the journals cannot answer, the loader keeps the path in its
    // waiting set and retries it later.
    m_queues.loader()->loadTask(path);
    // Priorities are recomputed after the new task was queued, still under the mutex.
    m_prioritiesWanted();
    Global::debug(Source, QStringLiteral("Задача адресована не нам, поэтому создаем ее локальную копию для передачи получателю"),
                  Global::TransportTasksCategory);
}

// A deletion task names no level, on the line or in its bytes: it acts only on a part
// its sender itself is sending, and a sending relay sends one only from the level of the
// message it deletes.
void CTaskRouter::deletionTaskReceived(const QString& peer, const CTaskOutputMessageDeleted& task)
{
    // A message not held may be of any level.
    const CAbonentQueues::TransmitMessagePtr held = m_queues.messageById(task.messageId);
    const CLogLevelScope scope(held ? held->level() : unknownLevel());
    Global::debug(Source, QStringLiteral("Получена задача типа %1 - удалено исходящее сообщение id: %2. Hops: %3.")
                              .arg(task.type())
                              .arg(task.messageId)
                              .arg(task.hops),
                  Global::TransportTasksCategory);
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogPlain,
                          QStringLiteral("Получена задача удаления принимаемого сообщения. id: %1.").arg(task.messageId));
    // Dropped only when no receiver at all is known.
    if (!m_queues.knowsAnyAbonent(task.receivers)) {
        warn(QStringLiteral("Задача удаления сообщения id: %1 адресована абонентам '%2', которых нет в списке абонентов. "
                                "Задача удаляется.")
                     .arg(task.messageId, task.receivers.join(QStringLiteral("', '"))));
        return;
    }
    const CAbonentQueues::TransmitMessagePtr message = m_queues.messageById(task.messageId);
    // Only a message still in the incomplete folder, that is, being received, can be deleted this
    // way.
    if (!message || message->dirType != MessageDirIncomplete) {
        Global::debug(Source, QStringLiteral("Не удалось найти принимаемое сообщение для обработки задачи удаления исходящего сообщения"),
                      Global::TransportTasksCategory);
        return;
    }
    // An empty peer, or anyone but the message's sender, is refused.
    if (peer.isEmpty() || peer != message->message.senderFilteredName) {
        refuseTask(peer, QStringLiteral("удалить сообщение %1 может только его отправитель '%2'").arg(task.messageId, message->message.sender));
        return;
    }
    const bool receiving = m_registers.isReceiving(task.messageId);
    // While it is being received, the entry is flagged deleted and left in the queues. Only when
    // it is not being received is it removed from them below.
    if (receiving) {
        Global::debug(Source, QStringLiteral("Удаленное отправителем сообщение в данный момент принимается"), 0);
        message->deleted = true;
    }
    const QDir dir = message->message.dir();
    // On failure, nothing else changes: no UI update and no removal from the queues.
    if (!Global::removeTree(dir.absolutePath())) {
        Global::debug(Source, QStringLiteral("Не удалось удалить каталог сообщения '%1'(id: %2)").arg(dir.absolutePath(), task.messageId), 0);
        return;
    }
    emit _CTransportIpcProxy::instance()->updateMessage(task.messageId, false, message->level());
    if (!receiving)
        m_queues.removeIncompleteMessage(message);
}
