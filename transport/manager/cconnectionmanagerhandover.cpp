// Hand-over of queued work to the transport protocols, the slots of the operator's
// program and the routing of received tasks.
#include "cabstractmanagerowner.h"
#include "cconnectionmanager.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "ctaskmessagestatus.h"
#include "ctaskoutputmessagedeleted.h"
#include "ctransportjournals.h"
#include "_ctransportipcproxy.h"
#include "global.h"

#include <QFile>
#include "cdaemonlocker.h"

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
    for (int row = 0; row < model.rowCount(); ++row) {
        const CMessageStatusModel::Item* item = model.item(row);
        if (item->status == CMessageStatusModel::SentToTransit && item->comment == task.receiver)
            return true;
    }
    return false;
}

} // namespace

CConnectionManager::TransmitDataPtr CConnectionManager::dataForAbonent(const QString& filteredName, const QStringList& skippedIds)
{
    CDaemonLocker lock(m_owner->mutex());
    const Abonent* abonent = m_abonentsByName.value(filteredName);
    if (!abonent)
        return {};
    for (const TransmitDataPtr& unit : abonent->data) {
        if (unit->dataType == TransmitData::Task)
            return unit;
        const auto& message = static_cast<const TransmitMessage&>(*unit);
        if (!message.transmitInfo.paused && !message.deleted && !skippedIds.contains(message.message.messageId))
            return unit;
    }
    return {};
}

bool CConnectionManager::addReceivingMessage(const QString& id)
{
    CDaemonLocker lock(m_owner->mutex());
    if (m_receivingMessages.contains(id))
        return false;
    m_receivingMessages.insert(id);
    return true;
}

void CConnectionManager::removeReceivingMessage(const QString& id)
{
    CDaemonLocker lock(m_owner->mutex());
    m_receivingMessages.remove(id);
}

bool CConnectionManager::addUniqueConnection(const QString& name, int channelType, CTransportProtocol* protocol)
{
    CDaemonLocker lock(m_owner->mutex());
    for (const UniqueConnection& connection : qAsConst(m_uniqueConnections)) {
        if (connection.channelType == channelType && connection.abonentName == name)
            return false;
    }
    m_uniqueConnections.append({ name, channelType, protocol });
    return true;
}

void CConnectionManager::removeUniqueConnection(CTransportProtocol* protocol)
{
    CDaemonLocker lock(m_owner->mutex());
    for (int i = 0; i < m_uniqueConnections.size(); ++i) {
        if (m_uniqueConnections.at(i).protocol == protocol) {
            m_uniqueConnections.removeAt(i);
            return;
        }
    }
}

bool CConnectionManager::needAbortDataTransmittion(const QString& filteredName, const TransmitMessagePtr& current)
{
    CDaemonLocker lock(m_owner->mutex());
    const Abonent* abonent = m_abonentsByName.value(filteredName);
    if (!abonent || !current)
        return false;
    for (const TransmitDataPtr& unit : abonent->data) {
        if (unit->dataType != TransmitData::Message || unit->isPaused())
            continue;
        const auto& first = static_cast<const TransmitMessage&>(*unit);
        return unit != current && first.message.messageId != current->message.messageId;
    }
    return false;
}

QStringList CConnectionManager::filteredReceivers(const QString& filteredName, const TransmitMessage* message)
{
    CDaemonLocker lock(m_owner->mutex());
    QStringList receivers;
    if (!message)
        return receivers;
    const bool working = m_abonentsByName.contains(filteredName);
    for (const CTransmitInfo::Info* info : message->transmitInfo.infos()) {
        if (info->state != CTransmitInfo::Info::NotTransmitted)
            continue;
        if ((working && info->receiver == filteredName) || m_transitNodes.value(info->receiver) == filteredName)
            receivers.append(info->receiver);
    }
    return receivers;
}

void CConnectionManager::dataTransmitted(const QString& filteredName, const TransmitDataPtr& unit)
{
    ORMIX_TRACE;
    Abonent* abonent = m_abonentsByName.value(filteredName);
    if (!abonent || !unit)
        return;
    dequeue(*abonent, unit.data());
    if (unit->dataType == TransmitData::Task) {
        const TransmitTaskPtr task = unit.staticCast<TransmitTask>();
        if (task->task->type() == CTask::OutputMessageDeleted) {
            auto& deletion = static_cast<CTaskOutputMessageDeleted&>(*task->task);
            // One entry was queued per receiver on the abonent that serves it, which is
            // the receiver's transit abonent when it is not reached directly.
            for (int i = 0; i < deletion.receivers.size(); ++i) {
                if (abonentFor(Global::filteredName(deletion.receivers.at(i))) == abonent) {
                    deletion.receivers.removeAt(i);
                    break;
                }
            }
            if (deletion.receivers.isEmpty()) {
                if (!QFile::remove(task->taskFilePath))
                    Global::debug(Source, QStringLiteral("Не удалось удалить файл переданной задачи '%1' типа %2").arg(task->taskFilePath).arg(2), 0);
            } else {
                const QString error = deletion.save(task->taskFilePath, true);
                if (!error.isEmpty())
                    Global::debug(Source, QStringLiteral("Не удалось изменить файл задачи '%1' типа %2. %3").arg(task->taskFilePath).arg(2).arg(error), 0);
            }
        } else if (!QFile::remove(task->taskFilePath)) {
            Global::debug(Source, QStringLiteral("Не удалось удалить файл переданной задачи '%1' типа %2")
                                      .arg(task->taskFilePath)
                                      .arg(task->task->type()),
                          0);
        }
        m_tasks.remove(task);
    } else {
        removeTransitMessageWhenServed(unit.staticCast<TransmitMessage>());
    }
    abonent->updateTransmitDataMaxPriority();
}

// A transit message leaves the model and the disk once no receiver waits for it.
void CConnectionManager::removeTransitMessageWhenServed(const TransmitMessagePtr& message)
{
    if (message->dirType != MessageDirTransit || !m_messagesById.contains(message->message.messageId))
        return;
    for (const CTransmitInfo::Info* info : message->transmitInfo.infos()) {
        if (info->state == CTransmitInfo::Info::NotTransmitted)
            return;
    }
    for (Abonent* holder : abonentsHolding(message.data())) {
        dequeue(*holder, message.data());
        holder->updateTransmitDataMaxPriority();
    }
    forgetMessage(message);
    QDir dir = message->message.dir();
    Global::debug(Source, QStringLiteral("Транзитное сообщение передано всем адресатам. Сообщение %1 (id: %2) удаляется.")
                              .arg(dir.absolutePath(), message->message.messageId),
                  0);
    if (!dir.removeRecursively())
        Global::debug(Source, QStringLiteral("Не удалось удалить каталог %1").arg(dir.absolutePath()), 0);
    emit _CTransportIpcProxy::instance()->updateMessage(message->message.messageId, true);
}

void CConnectionManager::loadNewMessage(int dirType, const QString& messageDirPath)
{
    ORMIX_TRACE;
    if (dirType < MessageDirIncomplete || dirType > MessageDirTransit || dirType == MessageDirDraft)
        return;
    CDaemonLocker lock(m_owner->mutex());
    const TransmitMessagePtr message = loadMessage(QDir(messageDirPath), MessageDirType(dirType));
    if (!message || (dirType != MessageDirOutput && dirType != MessageDirTransit))
        return;
    assignMessage(message);
    requestPriorities();
}

void CConnectionManager::newTask(const QString& taskFilePath)
{
    ORMIX_TRACE;
    CDaemonLocker lock(m_owner->mutex());
    loadTask(taskFilePath);
    requestPriorities();
}

void CConnectionManager::messageDeleted(int messageDirType, const QString& messageId)
{
    ORMIX_TRACE;
    CDaemonLocker lock(m_owner->mutex());
    const TransmitMessagePtr message = messageDirType == MessageDirInput ? m_inputMessagesById.value(messageId)
                                                                         : m_messagesById.value(messageId);
    if (!message) {
        const MessageDirType type = messageDirType >= MessageDirIncomplete && messageDirType <= MessageDirTransit
                                        ? MessageDirType(messageDirType)
                                        : MessageDirOutput;
        Global::debug(Source, QStringLiteral("Получено уведомление об удалении несуществующего %1 сообщения с id '%2'")
                                  .arg(messageDirTypeName(type, 1, false, 0), messageId),
                      0);
        return;
    }
    dropMessage(message);
    // Whichever protocol holds it, sending or receiving, lets it go.
    message->deleted = true;
}

// Out of every queue and index.
void CConnectionManager::dropMessage(const TransmitMessagePtr& message)
{
    for (Abonent* holder : abonentsHolding(message.data())) {
        dequeue(*holder, message.data());
        holder->updateTransmitDataMaxPriority();
    }
    requestPriorities();
    forgetMessage(message);
}

void CConnectionManager::transmitInfoChanged(const QString& messageId)
{
    ORMIX_TRACE;
    CDaemonLocker lock(m_owner->mutex());
    const TransmitMessagePtr message = m_messagesById.value(messageId);
    if (!message) {
        Global::debug(Source, QStringLiteral("Получен сигнал обновления информации о передаче сообщения с id %1, но такое сообщение не было найдено")
                                  .arg(messageId),
                      0);
        return;
    }
    const QDir dir = message->message.dir();
    // Read aside first: a record that fails to read leaves the one in memory intact.
    CTransmitInfo check;
    QString error = check.load(dir);
    if (error.isEmpty())
        error = message->transmitInfo.load(dir);
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("Не удалось загрузить информацию о передаче сообщения %1 (id: %2). %3")
                                  .arg(dir.absolutePath(), messageId, error),
                      0);
        return;
    }
    if (message->transmitInfo.messageId != messageId) {
        Global::debug(Source, QStringLiteral("Обновленная информация о передаче сообщения %1 не корректна т.к. идентификатор message.info %2 "
                                             "не совпадает с идентификатором transmit.info %3. Сообщение ставится на паузу.")
                                  .arg(dir.absolutePath(), messageId, message->transmitInfo.messageId),
                      0);
        message->transmitInfo.paused = true;
        error = message->transmitInfo.save(dir);
        if (!error.isEmpty())
            Global::debug(Source, QStringLiteral("Не удалось сохранить transmit.info для сообщения %1 (id: %2) при постановке на паузу. %3")
                                      .arg(dir.absolutePath(), messageId, error),
                          0);
        emit _CTransportIpcProxy::instance()->updateMessage(messageId, message->dirType == MessageDirTransit);
    }
    checkMessageAttaches(*message);
    message->calcPriority();

    if (message->dirType == MessageDirTransit) {
        for (const MessageAbonent& receiver : qAsConst(message->message.receivers)) {
            const CTransmitInfo::Info* info = message->transmitInfo.info(receiver.filteredName);
            if (!info || info->state != CTransmitInfo::Info::NotTransmitted)
                continue;
            if (const Abonent* abonent = abonentFor(receiver.filteredName))
                applyTransitLoopRule(message, *abonent, receiver.name);
        }
    }
    // Every queue that holds it takes it where its priority and pause flag now place it.
    for (Abonent* holder : abonentsHolding(message.data()))
        requeue(*holder, message);
    requestPriorities();
}

void CConnectionManager::taskReceived(const QString& peerFilteredName, const QByteArray& bytes)
{
    ORMIX_TRACE;
    CDaemonLocker lock(m_owner->mutex());
    QString error;
    const std::unique_ptr<CTask> task = CTask::fromByteArray(bytes, &error);
    if (!error.isEmpty() || !task) {
        Global::debug(Source, QStringLiteral("Не удалось распознать только что полученную задачу: %1").arg(error), 0);
        return;
    }
    switch (task->type()) {
    case CTask::MessageStatus:
        statusTaskReceived(peerFilteredName, static_cast<CTaskMessageStatus&>(*task));
        return;
    case CTask::OutputMessageDeleted:
        deletionTaskReceived(peerFilteredName, static_cast<const CTaskOutputMessageDeleted&>(*task));
        return;
    default: {
        const QString text = QStringLiteral("Получена неизвестная задача типа %1").arg(task->type());
        Global::debug(Source, text, 0);
        m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning, text);
    }
    }
}

void CConnectionManager::refuseTask(const QString& peer, const QString& reason)
{
    Global::debug(Source, QStringLiteral("Задача от абонента '%1' отклонена: %2").arg(peer, reason), 0);
}

// From the abonent at which the status was reached, or from the transit node that serves it.
bool CConnectionManager::statusTaskFromRightPeer(const QString& peer, const CTaskMessageStatus& task) const
{
    const QString receiver = Global::filteredName(task.receiver);
    return !peer.isEmpty() && (peer == receiver || m_transitNodes.value(receiver) == peer);
}

void CConnectionManager::statusTaskReceived(const QString& peer, CTaskMessageStatus& task)
{
    Global::debug(Source, QStringLiteral("Получена задача типа %1 - изменение статуса сообщения id: %2, секретность %3, абонент '%4' на %5 (%6). Hops: %7.")
                              .arg(task.type())
                              .arg(task.messageId)
                              .arg(task.secrecy)
                              .arg(task.receiver, statusText(task.status))
                              .arg(task.status)
                              .arg(task.hops),
                  Global::TransportTasksCategory);
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogPlain,
                          QStringLiteral("Получена задача изменения статуса исходящего сообщения. id: %1, секретность: %2, получатель сообщения: %3, новый статус '%4'.")
                              .arg(task.messageId)
                              .arg(task.secrecy)
                              .arg(task.receiver, statusText(task.status)));
    if (task.secrecy < 0 || task.secrecy >= m_owner->secrecyLevelsCount()) {
        refuseTask(peer, QStringLiteral("уровень секретности %1 не обслуживается").arg(task.secrecy));
        return;
    }
    if (!statusTaskFromRightPeer(peer, task)) {
        refuseTask(peer, QStringLiteral("статус получателя '%1' может прислать только он сам или его транзитный узел").arg(task.receiver));
        return;
    }
    const TransmitMessagePtr message = m_messagesById.value(task.messageId);
    if (message && message->message.secrecy != task.secrecy) {
        refuseTask(peer, QStringLiteral("секретность %1 не совпадает с секретностью сообщения %2").arg(task.secrecy).arg(message->message.secrecy));
        return;
    }
    if (Global::filteredName(task.taskReceiver) == m_ownFilteredName)
        applyStatusTask(task);
    else
        relayStatusTask(task);
}

void CConnectionManager::applyStatusTask(CTaskMessageStatus& task)
{
    const QString receiver = Global::filteredName(task.receiver);
    const auto status = CMessageStatusModel::Status(task.status);
    CTransportJournals::instance()->addOutputMessageStatus(task.messageId, task.secrecy, receiver, task.dateTime.toLocalTime(),
                                                           status, task.details);
    const TransmitMessagePtr message = m_messagesById.value(task.messageId);
    if (!message) {
        Global::debug(Source, QStringLiteral("Не удалось найти сообщение для обработки задачи изменения статуса"),
                      Global::TransportTasksCategory);
        return;
    }
    const QDir dir = message->message.dir();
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
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("Не удалось сохранить статусы сообщения '%1'(id: %2). %3").arg(dir.absolutePath(), task.messageId, error), 0);
    } else {
        m_owner->checkAutoDelete(task.messageId, message->message.receivers, statuses);
        emit _CTransportIpcProxy::instance()->updateMessage(task.messageId, false);
    }

    const QDir interfaceDir = Global::tasksToInterfaceDir(task.secrecy);
    const QString path = interfaceDir.absoluteFilePath(Global::nextTaskFileName(interfaceDir));
    error = task.save(path, false);
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("Не удалось транслировать задачу для интерфейса. %1").arg(error), 0);
        return;
    }
    Global::debug(Source, QStringLiteral("Задача транслируется для интерфейса"), Global::TransportTasksCategory);
    emit _CTransportIpcProxy::instance()->newTask(path);
}

// Filed in "toTransport" of the task's own level, one hop further, and queued towards
// the task receiver.
void CConnectionManager::relayStatusTask(CTaskMessageStatus& task)
{
    if (m_taskMaxHops == 0)
        m_taskMaxHops = CSettings().transportTaskMaxHops();
    if (!task.nextHop(m_taskMaxHops)) {
        const QString text = QStringLiteral("Задача прошла слишком много транзитных узлов (%1) и будет удалена. Возможно в сети есть зацикленный маршрут.")
                                 .arg(int(task.hops) + 1);
        Global::debug(Source, text, 0);
        m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning, text);
        return;
    }
    const QDir dir = Global::tasksToTransportDir(task.secrecy);
    const QString path = dir.absoluteFilePath(Global::nextTaskFileName(dir));
    const QString error = task.save(path, false);
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("Не удалось создать транзитную задачу. %1").arg(error), 0);
        return;
    }
    loadTask(path);
    requestPriorities();
    Global::debug(Source, QStringLiteral("Задача адресована не нам, поэтому создаем ее локальную копию для передачи получателю"),
                  Global::TransportTasksCategory);
}

void CConnectionManager::deletionTaskReceived(const QString& peer, const CTaskOutputMessageDeleted& task)
{
    Global::debug(Source, QStringLiteral("Получена задача типа %1 - удалено исходящее сообщение id: %2. Hops: %3.")
                              .arg(task.type())
                              .arg(task.messageId)
                              .arg(task.hops),
                  Global::TransportTasksCategory);
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogPlain,
                          QStringLiteral("Получена задача удаления принимаемого сообщения. id: %1.").arg(task.messageId));
    const TransmitMessagePtr message = m_messagesById.value(task.messageId);
    if (!message || message->dirType != MessageDirIncomplete) {
        Global::debug(Source, QStringLiteral("Не удалось найти принимаемое сообщение для обработки задачи удаления исходящего сообщения"),
                      Global::TransportTasksCategory);
        return;
    }
    if (peer.isEmpty() || peer != message->message.senderFilteredName) {
        refuseTask(peer, QStringLiteral("удалить сообщение %1 может только его отправитель '%2'").arg(task.messageId, message->message.sender));
        return;
    }
    const bool receiving = m_receivingMessages.contains(task.messageId);
    if (receiving) {
        Global::debug(Source, QStringLiteral("Удаленное отправителем сообщение в данный момент принимается"), 0);
        message->deleted = true;
    }
    QDir dir = message->message.dir();
    if (!dir.removeRecursively()) {
        Global::debug(Source, QStringLiteral("Не удалось удалить каталог сообщения '%1'(id: %2)").arg(dir.absolutePath(), task.messageId), 0);
        return;
    }
    emit _CTransportIpcProxy::instance()->updateMessage(task.messageId, false);
    if (!receiving)
        removeIncompleteMessage(message);
}
