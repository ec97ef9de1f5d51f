#include "ctaskloader.h"

#include "cabstractmanagerowner.h"
#include "cloglevelscope.h"
#include "cmessagestatusmodel.h"
#include "ctask.h"
#include "ctaskmessagestatus.h"
#include "ctaskoutputmessagedeleted.h"
#include "ctransportjournals.h"
#include "global.h"
#include "globalfiledescriptors.h"
#include "levelentries.h"

#include <QFileInfo>

#include <algorithm>
#include <sys/stat.h>

using LevelEntries::Entry;
using LevelEntries::listFolder;
using LevelEntries::writtenByRelayOrRoot;

namespace {

const QString Source = QStringLiteral("CConnectionManager");

QDateTime fileTimeUtc(const QString& path)
{
    const QFileInfo info(path);
    const QDateTime born = info.birthTime();
    return (born.isValid() ? born : info.metadataChangeTime()).toUTC();
}

QString statusText(int status)
{
    return CMessageStatusModel::statusName(CMessageStatusModel::Status(status));
}

} // namespace

CTaskLoader::CTaskLoader(CAbstractManagerOwner* owner, CAbonentQueues& queues)
    : m_owner(owner)
    , m_queues(queues)
{
}

void CTaskLoader::loadTasks()
{
    ORMIX_TRACE;
    for (int level = 0; level < m_owner->secrecyLevelsCount(); ++level) {
        const CLogLevelScope scope(level);
        const QDir dir = Global::tasksToTransportDir(level);
        for (const Entry& entry : listFolder(dir)) {
            if (!entry.name.endsWith(QLatin1String(".task")))
                continue;
            if (S_ISREG(entry.info.st_mode))
                loadTask(dir.absoluteFilePath(entry.name));
            else
                Global::debug(Source, QStringLiteral("Задача '%1' пропускается: это не обычный файл (%2)")
                                          .arg(dir.absoluteFilePath(entry.name), Global::entryKind(entry.info.st_mode)), 0);
        }
    }
}

CTaskLoader::TransmitTaskPtr CTaskLoader::makeTask(const QSharedPointer<CTask>& task, const QString& path) const
{
    TransmitTaskPtr unit(new TransmitTask);
    unit->size = task->toByteArray().size();
    unit->task = task;
    unit->taskFilePath = path;
    unit->dateTime = fileTimeUtc(path);
    unit->calcPriority();
    return unit;
}

bool CTaskLoader::loadTask(const QString& path)
{
    ORMIX_TRACE;
    m_queues.assertHeld();
    m_waitingTasks.remove(path);
    const int level = Global::levelOfPath(path);
    const CLogLevelScope scope(level);
    QString error;
    std::unique_ptr<CTask> loaded = CTask::load(path, &error);
    if (!error.isEmpty() || !loaded) {
        Global::debug(Source, QStringLiteral("Не удалось загрузить задачу '%1'. %2").arg(path, error), 0);
        return true;
    }
    const QSharedPointer<CTask> task(loaded.release());
    if (task->type() == CTask::MessageStatus) {
        const auto& status = static_cast<const CTaskMessageStatus&>(*task);
        // The peer files a status at the level the task names: only its tree's is sent.
        if (status.secrecy != level) {
            refuse(QStringLiteral("Задача '%1' изменения статуса сообщения id: %2 не загружается. Уровень секретности %3 в задаче "
                                  "не совпадает с уровнем %4 каталога, в котором она лежит.")
                       .arg(path, status.messageId)
                       .arg(status.secrecy)
                       .arg(level));
            return true;
        }
        Global::debug(Source, QStringLiteral("Загружена задача '%1' типа %2 - изменение статуса сообщения id: %3, получатель: '%4', "
                                             "статус: '%5' (%6), получатель задачи: '%7'")
                                  .arg(path)
                                  .arg(task->type())
                                  .arg(status.messageId, status.receiver, statusText(status.status))
                                  .arg(status.status)
                                  .arg(status.taskReceiver),
                      Global::TransportTasksCategory);
        if (dropForUnknownReceiver(status, path))
            return true;
        const Ownership ownership = ownershipAt(status.messageId, level, !writtenByRelayOrRoot(path));
        if (ownership != Own)
            return dropForOtherMessage(*task, status.messageId, path, ownership);
        Abonent* abonent = m_queues.abonentFor(Global::filteredName(status.taskReceiver));
        if (!abonent) {
            Global::debug(Source, QStringLiteral("Не удалось найти абонента '%1' чтобы отправить ему задачу").arg(status.taskReceiver),
                          Global::TransportTasksCategory);
            return true;
        }
        m_queues.queueTask(*abonent, makeTask(task, path));
        return true;
    }
    if (task->type() == CTask::OutputMessageDeleted) {
        auto& deletion = static_cast<CTaskOutputMessageDeleted&>(*task);
        Global::debug(Source, QStringLiteral("Загружена задача '%1' типа %2 - удаление исходящего сообщения id: %3, получатели: %4")
                                  .arg(path)
                                  .arg(task->type())
                                  .arg(deletion.messageId, deletion.receivers.join(QStringLiteral(", "))),
                      Global::TransportTasksCategory);
        const Ownership ownership = ownershipAt(deletion.messageId, level, !writtenByRelayOrRoot(path));
        if (ownership != Own)
            return dropForOtherMessage(*task, deletion.messageId, path, ownership);
        if (!dropUnknownReceivers(deletion, path))
            return true;
        for (const QString& receiver : deletion.receivers) {
            if (Abonent* abonent = m_queues.abonentFor(Global::filteredName(receiver)))
                m_queues.queueTask(*abonent, makeTask(task, path));
        }
        return true;
    }
    qWarning("CConnectionManager: task type %d is not queued", task->type());
    return true;
}

void CTaskLoader::retryWaitingTasks()
{
    m_queues.assertHeld();
    const QSet<QString> waiting = m_waitingTasks;
    for (const QString& path : waiting) {
        if (QFileInfo::exists(path))
            loadTask(path);
        else
            m_waitingTasks.remove(path);
    }
    if (!waiting.isEmpty())
        m_queues.m_prioritiesWanted();
}

bool CTaskLoader::holdsTaskFile(const QString& path) const
{
    m_queues.assertHeld();
    const QString wanted = QDir::cleanPath(path);
    for (const TransmitTaskPtr& task : m_queues.m_tasks) {
        if (QDir::cleanPath(task->taskFilePath) == wanted)
            return true;
    }
    return false;
}

// Held in the level's folders, or else journaled at the level: a message sent, received
// or relayed there. A level's users write its own tree and journal, never another's, so
// an id held or journaled at another level is not this level's, whatever this one says.
// For a level's user's task (byLevelUser), an id that names another level
// (CMessage::idLevel) is this level's only when it holds it: no other level is looked at,
// so nothing of what another level holds or journaled shows in what becomes of the task.
// A task the relay filed itself (a status it relays) may be about a message of the older
// kind journaled here.
CTaskLoader::Ownership CTaskLoader::ownershipAt(const QString& messageId, int level, bool byLevelUser) const
{
    const TransmitMessagePtr held[] = { m_queues.m_messagesById.value(messageId), m_queues.m_inputMessagesById.value(messageId) };
    const bool heldHere = std::any_of(std::begin(held), std::end(held),
                                      [level](const TransmitMessagePtr& message) { return message && message->level() == level; });
    if (byLevelUser && CMessage::idLevel(messageId) != level)
        return heldHere ? Own : NotOwn;
    for (const TransmitMessagePtr& message : held) {
        if (message && message->level() != level)
            return NotOwn;
    }
    if (heldHere)
        return Own;
    // Until input/ is indexed, an id not held may lie there: the task waits for the index.
    if (m_queues.m_indexingInput)
        return Unanswered;
    bool journaledHere = false;
    for (int other = 0; other < m_owner->secrecyLevelsCount(); ++other) {
        bool answered = false;
        const bool journaled = CTransportJournals::instance()->haveJournaledMessage(messageId, other, &answered);
        if (!answered)
            return Unanswered;
        if (journaled && other != level)
            return NotOwn;
        journaledHere = journaledHere || journaled;
    }
    return journaledHere ? Own : NotOwn;
}

// A task for a message the level does not hold goes, in the same words whether the id is
// unknown or another level's, so that the answer tells the level nothing of another. One
// the journals could not settle stays for a later try. The result is loadTask's.
bool CTaskLoader::dropForOtherMessage(const CTask& task, const QString& messageId, const QString& path, Ownership ownership)
{
    if (ownership == Unanswered) {
        const QString why = m_queues.m_indexingInput
            ? QStringLiteral("входящие сообщения еще загружаются, сообщение с id '%1' может быть среди них")
            : QStringLiteral("журнал не ответил, чье сообщение с id '%1'");
        Global::debug(Source, QStringLiteral("Задача '%1' типа %2 пока не загружается: %3")
                                  .arg(path)
                                  .arg(task.type())
                                  .arg(why.arg(messageId)),
                      0);
        m_waitingTasks.insert(path);
        return false;
    }
    refuse(QStringLiteral("Задача '%1' типа %2 удаляется: сообщения с id '%3' на этом уровне секретности нет.")
               .arg(path)
               .arg(task.type())
               .arg(messageId));
    if (!Global::removeFile(path))
        Global::debug(Source, QStringLiteral("Не удалось удалить файл задачи '%1' типа %2").arg(path).arg(task.type()), 0);
    return true;
}

// A receiver the directory does not know can never be reached, and the task would wait
// for it for ever: its part is dropped. False when nothing is left, the file removed.
bool CTaskLoader::dropUnknownReceivers(CTaskOutputMessageDeleted& task, const QString& path)
{
    if (!m_queues.m_directoryRead)
        return true;
    const QStringList receivers = task.receivers;
    for (const QString& receiver : receivers) {
        if (m_queues.knowsAbonent(Global::filteredName(receiver)))
            continue;
        task.receivers.removeAll(receiver);
        const QString text = QStringLiteral("Получателя '%1' нет в списке абонентов, удаление сообщения с id '%2' ему не передается")
                                 .arg(receiver, task.messageId);
        Global::debug(Source, text, Global::TransportTasksCategory);
        m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning, text);
    }
    if (task.receivers.size() == receivers.size())
        return true;
    if (task.receivers.isEmpty()) {
        if (!Global::removeFile(path))
            Global::debug(Source, QStringLiteral("Не удалось удалить файл задачи '%1' типа %2").arg(path).arg(task.type()), 0);
        return false;
    }
    const QString error = task.save(path, true, Global::NameFlushed);
    if (!error.isEmpty())
        Global::debug(Source, QStringLiteral("Не удалось изменить файл задачи '%1' типа %2. %3").arg(path).arg(task.type()).arg(error), 0);
    return true;
}

// A status for an abonent the directory does not know would wait in "toTransport" for
// ever: the file goes. True when it went.
bool CTaskLoader::dropForUnknownReceiver(const CTaskMessageStatus& task, const QString& path)
{
    const QString receiver = Global::filteredName(task.taskReceiver);
    if (receiver == m_queues.m_ownFilteredName || m_queues.knowsAbonent(receiver))
        return false;
    const QString text = QStringLiteral("Задача '%1' изменения статуса сообщения id: %2 адресована абоненту '%3', которого нет "
                                        "в списке абонентов. Задача удаляется.")
                             .arg(path, task.messageId, task.taskReceiver);
    Global::debug(Source, text, 0);
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning, text);
    if (!Global::removeFile(path))
        Global::debug(Source, QStringLiteral("Не удалось удалить файл задачи '%1' типа %2").arg(path).arg(task.type()), 0);
    return true;
}

// What is left on disk unheld, for a reason the operator must mend: the technical and the
// work log of the level in scope say so, once for each time it is loaded.
void CTaskLoader::refuse(const QString& text)
{
    Global::debug(Source, text, 0);
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning, text);
}
