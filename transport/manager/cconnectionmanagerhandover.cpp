// Hand-over of queued work to the transport protocols and the slots of the operator's
// program.
#include "cabstractmanagerowner.h"
#include "cconnectionmanager.h"
#include "cmessagestatusmodel.h"
#include "ctaskoutputmessagedeleted.h"
#include "_ctransportipcproxy.h"
#include "global.h"

#include <QFile>
#include "cdaemonlocker.h"

namespace {

const QString Source = QStringLiteral("CConnectionManager");

} // namespace

// Returns the first unit in the abonent's queue that a protocol may send now. A task is taken
// whatever its state; a message is taken only when it is not paused, not marked deleted and not
// named in skippedIds. An unknown abonent, or a queue with nothing eligible, gives a null pointer.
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

// Claims the message id for one receiving connection; false when another connection already holds
// it, so the caller does not receive it twice.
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

// One connection per exact abonent name and channel type: the first registered keeps it, and any
// later one is refused with false, whichever side placed either call.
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

// Removes the first entry registered with this protocol pointer; an unknown pointer changes
// nothing.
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

// Looks at the first unpaused message in the queue, skipping tasks. With the queue [task, paused
// M1, M2], a protocol sending M3 gets true because M2 now leads, and one sending M2 gets false. No
// abonent, no current message or no unpaused message gives false.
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
        // Both the pointer and the id must differ, so another object carrying the same message id
        // does not count as a different message.
        return unit != current && first.message.messageId != current->message.messageId;
    }
    return false;
}

// Collects the receivers still marked NotTransmitted that this abonent serves: itself when it is a
// working abonent, and any receiver whose transit node it is. For abonent X with infos A (pending,
// via X), X (pending) and B (transmitted), the result is A and X in info order.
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

// Takes no lock of its own. Removes the unit from this abonent's queue only. A task's file then
// follows its fate, a message is checked for full transit delivery, and the abonent's top priority
// is recomputed last.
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
                // Only the first receiver served by this abonent is removed. With receivers [A, B]
                // both reached through transit abonent T, sending on T removes A, and the second
                // queued entry later removes B.
                if (abonentFor(Global::filteredName(deletion.receivers.at(i))) == abonent) {
                    deletion.receivers.removeAt(i);
                    break;
                }
            }
            // The file is deleted once no receiver is left; otherwise it is rewritten with the
            // remaining receivers, so it lists only those still to be served.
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
        // The task leaves the task set even when its file still names receivers.
        m_tasks.remove(task);
    } else {
        removeTransitMessageWhenServed(unit.staticCast<TransmitMessage>());
    }
    abonent->updateTransmitDataMaxPriority();
}

// A transit message leaves the model and the disk once no receiver waits for it.
void CConnectionManager::removeTransitMessageWhenServed(const TransmitMessagePtr& message)
{
    // Only a transit message still in the index is considered, and a single receiver still
    // NotTransmitted keeps it everywhere.
    if (message->dirType != MessageDirTransit || !m_messagesById.contains(message->message.messageId))
        return;
    for (const CTransmitInfo::Info* info : message->transmitInfo.infos()) {
        if (info->state == CTransmitInfo::Info::NotTransmitted)
            return;
    }
    // Every abonent still holding it loses it and has its top priority recomputed before the index
    // entry and the folder go.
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
    // Accepts dir types from MessageDirIncomplete to MessageDirTransit except drafts; any other
    // type is ignored before the mutex is taken.
    if (dirType < MessageDirIncomplete || dirType > MessageDirTransit || dirType == MessageDirDraft)
        return;
    CDaemonLocker lock(m_owner->mutex());
    const TransmitMessagePtr message = loadMessage(QDir(messageDirPath), MessageDirType(dirType));
    // Every accepted type is loaded into the model, but only output and transit messages are put
    // in abonent queues and cause a priority request.
    if (!message || (dirType != MessageDirOutput && dirType != MessageDirTransit))
        return;
    assignMessage(message);
    requestPriorities();
}

void CConnectionManager::newTask(const QString& taskFilePath)
{
    ORMIX_TRACE;
    CDaemonLocker lock(m_owner->mutex());
    // Priorities are requested after the load, whatever the load finds.
    loadTask(taskFilePath);
    requestPriorities();
}

void CConnectionManager::messageDeleted(int messageDirType, const QString& messageId)
{
    ORMIX_TRACE;
    CDaemonLocker lock(m_owner->mutex());
    // Input messages live in their own index; every other type is looked up among the output-side
    // messages.
    const TransmitMessagePtr message = messageDirType == MessageDirInput ? m_inputMessagesById.value(messageId)
                                                                         : m_messagesById.value(messageId);
    if (!message) {
        // An out-of-range type falls back to MessageDirOutput only to name the type in the log.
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
    // Takes no lock; messageDeleted and the auto-deletion path call it with the mutex held.
    // Priorities are requested after all queues are updated, and the message leaves the index
    // last.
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
    // The check runs on the record just loaded. A mismatched id pauses the message and writes the
    // pause back; a failed write is only logged, leaving the message paused in memory.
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
    // The priority is recomputed here first, so the requeue below works from the new value.
    message->calcPriority();

    // For a transit message, each receiver still NotTransmitted gets the loop rule applied on the
    // abonent that serves it; receivers with no such abonent are skipped.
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
