#include "cqueueloader.h"

#include "cabonentsmodel.h"
#include "cabonentsstates.h"
#include "cabstractmanagerowner.h"
#include "cdaemonlocker.h"
#include "cloglevelscope.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "cstagingfolders.h"
#include "ctask.h"
#include "ctaskmessagestatus.h"
#include "ctaskoutputmessagedeleted.h"
#include "ctransportjournals.h"
#include "cverifiedlength.h"
#include "global.h"
#include "globalfiledescriptors.h"
#include "globalformat.h"
#include "readaccess.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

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

// An entry of a folder of a level's tree and the status of the entry itself.
struct Entry
{
    QString name;
    struct stat info;
};

// The entries of the folder, listed and looked at through its descriptor, by name: a
// link in place of the folder lists nothing, and nothing listed is followed.
QList<Entry> listFolder(const QDir& dir)
{
    const Platform::FolderHandle folder = Global::openFolderAt(dir.absolutePath());
    QList<QByteArray> names;
    if (!folder.isOpen() || !folder.entries(&names)) {
        if (errno != ENOENT)
            Global::debug(Source, QStringLiteral("Не удалось прочитать каталог %1. %2").arg(dir.absolutePath(), Global::ownFileRefusal(errno)), 0);
        return {};
    }
    std::sort(names.begin(), names.end());
    QList<Entry> entries;
    for (const QByteArray& name : qAsConst(names)) {
        Entry entry { QFile::decodeName(name), {} };
        if (folder.stat(name, &entry.info))
            entries.append(entry);
    }
    return entries;
}

// Written by the relay's own account or by root: no level's user can make such a file.
bool writtenByRelayOrRoot(const QString& path)
{
    struct stat info {};
    return Global::entryStatus(path, &info) && (info.st_uid == ::geteuid() || info.st_uid == 0);
}

// The same folder, whatever links its two paths pass through.
bool isSameFolder(const QDir& a, const QDir& b)
{
    const QString canonical = a.canonicalPath();
    return !canonical.isEmpty() && canonical == b.canonicalPath();
}

} // namespace

CQueueLoader::CQueueLoader(CAbstractManagerOwner* owner, CAbonentQueues& queues)
    : m_owner(owner)
    , m_queues(queues)
    , m_input(owner, *this, queues)
{
}

void CQueueLoader::load(const CAbonentsStates& states, InputIndexing indexing)
{
    Q_ASSERT(m_queues.onOwnThread());
    m_queues.m_loading = true;
    loadAbonents(states);
    // A task is checked against the messages its level holds: they are loaded first, and
    // one about an id not held waits while input/ is indexed.
    loadMessages();
    m_input.start();
    if (indexing == InputAtOnce)
        m_input.finishNow();
    restoreDeliveryLines();
    loadTasks();
    m_queues.m_loading = false;
    m_queues.sortQueues();
}

void CQueueLoader::loadAbonents(const CAbonentsStates& states)
{
    ORMIX_TRACE;
    Global::debug(Source, QStringLiteral("Загрузка нового списка абонентов"), Global::TransportAbonentsCategory);

    CAbonentsModel model;
    const QString error = model.loadAbonents(Global::abonentsFilePath());
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("Ошибка загрузки списка абонентов. %1").arg(error), 0);
        m_owner->createWarningTask(QStringLiteral("Транспорт: Ошибка загрузки таблицы абонентов транспортом"),
                                   QStringLiteral("Транспорту не удалось загрузить таблицу абонентов. %1").arg(error), 0);
        Global::debug(Source, QStringLiteral("Собственный абонент: %1").arg(m_queues.m_ownName), 0);
        return;
    }
    takeAbonents(model, states);
}

bool CQueueLoader::reloadAbonents(const CAbonentsStates& states)
{
    ORMIX_TRACE;
    m_queues.assertHeld();
    CAbonentsModel model;
    if (!m_queues.m_directoryRead || !model.loadAbonents(Global::abonentsFilePath()).isEmpty()
        || model.ownFilteredName() != m_queues.m_ownFilteredName)
        return false;
    Global::debug(Source, QStringLiteral("Загрузка нового списка абонентов"), Global::TransportAbonentsCategory);
    QHash<QString, Abonent*> previous;
    for (Abonent* abonent : qAsConst(m_queues.m_abonents))
        previous.insert(abonent->filteredName, abonent);
    m_queues.m_abonents.clear();
    m_queues.m_abonentsByName.clear();
    m_queues.m_transitNodes.clear();
    m_queues.m_directoryNames.clear();
    m_queues.m_channelSettings.clear();
    takeAbonents(model, states);

    m_queues.m_loading = true;
    for (Abonent* abonent : qAsConst(m_queues.m_abonents)) {
        if (Abonent* before = previous.take(abonent->filteredName)) {
            carryOver(*before, *abonent);
            delete before;
        }
    }
    // The tasks of an abonent gone wait in "toTransport" for the next start.
    for (Abonent* gone : qAsConst(previous)) {
        for (const CAbonentQueues::TransmitDataPtr& unit : qAsConst(gone->data)) {
            if (unit->dataType == CAbonentQueues::TransmitData::Task)
                m_queues.m_tasks.remove(unit.staticCast<TransmitTask>());
        }
    }
    qDeleteAll(previous);
    for (const MessageDirType dirType : { MessageDirOutput, MessageDirTransit }) {
        for (const TransmitMessagePtr& message : m_queues.m_messages[dirType].values())
            m_queues.assignMessage(message);
    }
    m_queues.m_loading = false;
    m_queues.sortQueues();
    return true;
}

// What the calls and connections made of the abonent, which go on, and its tasks; its
// messages are queued again by the new routes.
void CQueueLoader::carryOver(const Abonent& before, Abonent& after)
{
    after.lastQuery = before.lastQuery;
    after.lastAnswer = before.lastAnswer;
    after.reconnectTimeout = before.reconnectTimeout;
    after.connectionState = before.connectionState;
    after.connectionCount = before.connectionCount;
    after.endedIdle = before.endedIdle;
    after.refusedAtIdleEnd = before.refusedAtIdleEnd;
    for (CAbonentQueues::AbonentChannel& channel : after.channels) {
        for (const CAbonentQueues::AbonentChannel& old : before.channels) {
            if (old.type != channel.type)
                continue;
            channel.lastCall = old.lastCall;
            channel.lastAnswer = old.lastAnswer;
            channel.state = old.state;
            channel.reconnectTimeout = old.reconnectTimeout;
            channel.connectionIds = old.connectionIds;
        }
    }
    for (const CAbonentQueues::TransmitDataPtr& unit : before.data) {
        if (unit->dataType == CAbonentQueues::TransmitData::Task)
            m_queues.enqueue(after, unit);
    }
}

void CQueueLoader::takeAbonents(const CAbonentsModel& model, const CAbonentsStates& states)
{
    m_queues.m_ownName = model.ownName();
    m_queues.m_ownFilteredName = model.ownFilteredName();
    m_queues.m_directoryRead = true;

    QList<const CAbonentsModel::Item*> throughTransit;
    for (int row = 0; row < model.rowCount(); ++row) {
        const CAbonentsModel::Item* item = model.item(model.index(row, 0));
        if (!item || item->type != CAbonentsModel::Abonent)
            continue;
        m_queues.m_directoryNames.insert(item->filteredName);
        for (const CAbonentsModel::Channel& channel : item->channels)
            m_queues.m_channelSettings[item->filteredName].insert(channel.type, channel.settings);
        if (item->connectionType == CAbonentsModel::ThroughTransit) {
            throughTransit.append(item);
            continue;
        }
        const bool anyEnabled = std::any_of(item->channels.begin(), item->channels.end(),
                                            [](const CAbonentsModel::Channel& channel) { return channel.enabled; });
        if (!anyEnabled) {
            Global::debug(Source, QStringLiteral("Абонент '%1' не рабочий т.к. все каналы выключены").arg(item->name),
                          Global::TransportAbonentsCategory);
            continue;
        }
        auto* abonent = new Abonent;
        abonent->name = item->name;
        abonent->filteredName = item->filteredName;
        if (const CAbonentsStates::State* state = states.state(item->filteredName)) {
            abonent->lastQuery = state->lastQuery;
            abonent->lastAnswer = state->lastAnswer;
        }
        for (const CAbonentsModel::Channel& channel : item->channels) {
            CAbonentQueues::AbonentChannel copy;
            copy.type = channel.type;
            copy.enabled = channel.enabled;
            copy.settings = channel.settings;
            abonent->channels.append(copy);
        }
        m_queues.m_abonents.append(abonent);
        m_queues.m_abonentsByName.insert(abonent->filteredName, abonent);
        Global::debug(Source, QStringLiteral("Загружен рабочий абонент '%1'").arg(abonent->name),
                      Global::TransportAbonentsCategory);
    }
    for (const CAbonentsModel::Item* item : qAsConst(throughTransit)) {
        const Abonent* transit = m_queues.m_abonentsByName.value(item->filteredTransitName);
        if (!transit) {
            Global::debug(Source, QStringLiteral("Абонент '%1' пропускается т.к. его транзитный узел '%2' не является рабочим")
                                      .arg(item->name, item->transitName), Global::TransportAbonentsCategory);
            continue;
        }
        m_queues.m_transitNodes.insert(item->filteredName, transit->filteredName);
        Global::debug(Source, QStringLiteral("Загружен транзитный абонент '%1', его узел - '%2'").arg(item->name, transit->name),
                      Global::TransportAbonentsCategory);
    }
    Global::debug(Source, QStringLiteral("Собственный абонент: %1").arg(m_queues.m_ownName), 0);
}

void CQueueLoader::loadTasks()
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

CQueueLoader::TransmitTaskPtr CQueueLoader::makeTask(const QSharedPointer<CTask>& task, const QString& path) const
{
    TransmitTaskPtr unit(new TransmitTask);
    unit->size = task->toByteArray().size();
    unit->task = task;
    unit->taskFilePath = path;
    unit->dateTime = fileTimeUtc(path);
    unit->calcPriority();
    return unit;
}

bool CQueueLoader::loadTask(const QString& path)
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

void CQueueLoader::retryWaitingTasks()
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

bool CQueueLoader::holdsMessageFolder(const QString& path) const
{
    m_queues.assertHeld();
    const QString wanted = QDir::cleanPath(path);
    for (const TransmitMessagePtr& message : m_queues.m_messages[MessageDirOutput]) {
        if (QDir::cleanPath(message->message.dir().absolutePath()) == wanted)
            return true;
    }
    return false;
}

bool CQueueLoader::holdsTaskFile(const QString& path) const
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
CQueueLoader::Ownership CQueueLoader::ownershipAt(const QString& messageId, int level, bool byLevelUser) const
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
bool CQueueLoader::dropForOtherMessage(const CTask& task, const QString& messageId, const QString& path, Ownership ownership)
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
bool CQueueLoader::dropUnknownReceivers(CTaskOutputMessageDeleted& task, const QString& path)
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
bool CQueueLoader::dropForUnknownReceiver(const CTaskMessageStatus& task, const QString& path)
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

// Each level's counts go to that level's log alone: what another level holds is none of
// its business. Received messages are indexed afterwards (CInputLoader).
void CQueueLoader::loadMessages()
{
    ORMIX_TRACE;
    const QList<QPair<MessageDirType, QDir (*)(int)>> kinds { { MessageDirIncomplete, &Global::incompleteMessagesDir },
                                                              { MessageDirOutput, &Global::outputMessagesDir },
                                                              { MessageDirTransit, &Global::transitMessagesDir } };
    m_idMarks.load();
    m_listingIds = m_idMarks.listing();
    for (int level = 0; level < m_owner->secrecyLevelsCount(); ++level) {
        const CLogLevelScope scope(level);
        CStagingFolders::removeAbandoned(level);
        for (const auto& kind : kinds) {
            const int before = m_queues.m_messages[kind.first].size();
            for (const QString& path : messageFolders(kind.second(level), kind.first))
                loadPlaced(path, kind.first);
            reportLoaded(kind.first, m_queues.m_messages[kind.first].size() - before);
        }
    }
    if (m_listingIds)
        m_idMarks.finishListing();
    m_listingIds = false;

    for (const TransmitMessagePtr& message : m_queues.m_messages[MessageDirOutput].values())
        m_queues.assignMessage(message);
    for (const TransmitMessagePtr& message : m_queues.m_messages[MessageDirTransit].values()) {
        if (!m_queues.assignMessage(message))
            m_queues.removeTransitMessageWhenServed(message);
    }
}

// A delivery's journal lines wait for a commit shared with other deliveries
// (CTransportJournals::queueOutputMessageStatus), and a kill or a power loss may take
// them; the statuses file of the message, flushed with the delivery, holds them, and each
// line the journal lacks is written back from it. Only a message delivered to a receiver
// can have such a line: one whose progress was not saved is offered again, and its
// delivery recorded again.
void CQueueLoader::restoreDeliveryLines()
{
    CTransportJournals* journals = CTransportJournals::instance();
    for (const TransmitMessagePtr& message : qAsConst(m_queues.m_messages[MessageDirOutput])) {
        const QList<CTransmitInfo::Info*>& infos = message->transmitInfo.infos();
        if (std::none_of(infos.cbegin(), infos.cend(),
                         [](const CTransmitInfo::Info* info) { return info->state == CTransmitInfo::Info::Transmitted; }))
            continue;
        CMessageStatuses statuses;
        if (!statuses.load(message->message.dir()).isEmpty() || statuses.messageId != message->message.messageId)
            continue;
        const CLogLevelScope scope(message->level());
        for (auto it = statuses.models().cbegin(); it != statuses.models().cend(); ++it) {
            for (int row = 0; row < it.value()->rowCount(); ++row) {
                const CMessageStatusModel::Item* item = it.value()->item(row);
                if (item->status == CMessageStatusModel::Delivered || item->status == CMessageStatusModel::SentToTransit)
                    journals->restoreOutputMessageStatus(message->message.messageId, message->level(), it.key(),
                                                         item->time, CMessageStatusModel::Status(item->status),
                                                         item->comment);
            }
        }
    }
}

QStringList CQueueLoader::messageFolders(const QDir& dir, MessageDirType dirType)
{
    static const QRegularExpression Name(QStringLiteral("\\A\\d{8,8}\\z"));
    const bool placed = dirType == MessageDirInput || dirType == MessageDirTransit;
    QStringList folders;
    for (const Entry& entry : listFolder(dir)) {
        const QString path = dir.absoluteFilePath(entry.name);
        if (placed && entry.name.startsWith(QLatin1String(".copy_"))) {
            removeUnfinishedCopy(path, entry.info);
            continue;
        }
        if (entry.name.startsWith(QLatin1String(Global::RemovalPrefix))) {
            finishRemoval(path);
            continue;
        }
        if (S_ISREG(entry.info.st_mode) || entry.name.startsWith(QLatin1Char('.')))
            continue;
        if (!S_ISDIR(entry.info.st_mode)) {
            Global::debug(Source, QStringLiteral("Каталог %1 пропускается: это не каталог (%2)")
                                      .arg(path, Global::entryKind(entry.info.st_mode)), 0);
            continue;
        }
        QString olderPart;
        if (dirType == MessageDirIncomplete && (removeUnstartedReception(path) || !CVerifiedLength::keepVerifiedPart(QDir(path), &olderPart))) {
            if (!olderPart.isEmpty())
                m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning, olderPart);
            continue;
        }
        if (!Name.match(entry.name).hasMatch()) {
            Global::debug(Source, QStringLiteral("Каталог %1 пропускается из-за имени").arg(path), 0);
            continue;
        }
        folders.append(path);
    }
    return folders;
}

CQueueLoader::TransmitMessagePtr CQueueLoader::loadPlaced(const QString& path, MessageDirType dirType,
                                                          const Platform::FolderHandle* parent)
{
    const bool placed = dirType == MessageDirInput || dirType == MessageDirTransit;
    if (placed && removeUnfilledReservation(path, parent))
        return {};
    return loadMessage(QDir(path), dirType);
}

void CQueueLoader::reportLoaded(MessageDirType dirType, int count)
{
    static const QHash<int, QStringList> Kinds { { MessageDirIncomplete, { "принимаемое", "принимаемых" } },
                                                 { MessageDirInput, { "входящее", "входящих" } },
                                                 { MessageDirOutput, { "исходящее", "исходящих" } },
                                                 { MessageDirTransit, { "транзитное", "транзитных" } } };
    const QStringList kind = Kinds.value(dirType);
    Global::debug(Source,
                  QStringLiteral("Загружено %1 %2 %3")
                      .arg(count)
                      .arg(Global::pluralForm(count, kind.at(0), kind.at(1), kind.at(1)),
                           Global::pluralForm(count, QStringLiteral("сообщение"), QStringLiteral("сообщения"),
                                              QStringLiteral("сообщений"))),
                  0);
}

// A copy into "input/" or "transit/" is made under a hidden ".copy_" name and renamed
// into place once whole: one still there was cut short, and nothing refers to it. The
// removal walks by descriptor: anything else planted under the name goes as a name.
void CQueueLoader::removeUnfinishedCopy(const QString& path, const struct stat& info)
{
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
        Global::debug(Source, QStringLiteral("На месте каталога прерванного копирования сообщения %1 не каталог (%2): удаляется только имя")
                                  .arg(path, Global::entryKind(info.st_mode)), 0);
    if (S_ISREG(info.st_mode))
        return;
    if (Global::removeTree(path))
        Global::debug(Source, QStringLiteral("Удален каталог прерванного копирования сообщения %1").arg(path), 0);
    else
        Global::debug(Source, QStringLiteral("Не удалось удалить каталог прерванного копирования сообщения %1").arg(path), 0);
}

// A folder is renamed aside before it is emptied (Global::removeTree): one still there
// was cut short, and goes now.
void CQueueLoader::finishRemoval(const QString& path)
{
    if (Global::removeTree(path))
        Global::debug(Source, QStringLiteral("Завершено прерванное удаление каталога %1").arg(path), 0);
    else
        Global::debug(Source, QStringLiteral("Не удалось завершить прерванное удаление каталога %1. %2").arg(path, qt_error_string(errno)), 0);
}

// An empty numbered folder holds no message: a placement that took its name with an
// empty folder first and was killed before renaming over it left one. Only an empty
// folder is removed.
bool CQueueLoader::removeUnfilledReservation(const QString& path, const Platform::FolderHandle* parent)
{
    const bool removed = parent ? parent->removeFolder(QFile::encodeName(QFileInfo(path).fileName())) : Global::removeEmptyFolder(path);
    if (!removed)
        return false;
    Global::debug(Source, QStringLiteral("Удален пустой каталог прерванного размещения сообщения %1").arg(path), 0);
    return true;
}

// A reception killed before its record was whole leaves a folder with at most the
// record's unfinished ".new" and the transfer record naming the peer: nothing of it was
// confirmed to the peer, who offers the message again, so the folder only stands in the
// way. What it holds is looked at through its descriptor, and the removal never follows
// a link found there.
bool CQueueLoader::removeUnstartedReception(const QString& path)
{
    static const QStringList Unstarted{ MessageInfoFileName + QStringLiteral(".new"), TransmitInfoFileName,
                                        TransmitInfoFileName + QStringLiteral(".new"), TransmitInfoFileName + QStringLiteral(".old") };
    const QList<Entry> entries = listFolder(QDir(path));
    for (const Entry& entry : entries) {
        if (!Unstarted.contains(entry.name))
            return false;
    }
    for (const Entry& entry : entries) {
        if (!S_ISREG(entry.info.st_mode))
            Global::debug(Source, QStringLiteral("В каталоге прерванного приема %1 %2 не обычный файл (%3): удаляется только имя")
                                      .arg(path, entry.name, Global::entryKind(entry.info.st_mode)), 0);
    }
    if (!Global::removeTree(path)) {
        Global::debug(Source, QStringLiteral("Не удалось удалить каталог прерванного приема %1").arg(path), 0);
        return true;
    }
    Global::debug(Source, QStringLiteral("Удален каталог прерванного приема %1: запись сообщения не была получена полностью").arg(path), 0);
    return true;
}

CQueueLoader::TransmitMessagePtr CQueueLoader::loadMessage(const QDir& dir, MessageDirType dirType)
{
    ORMIX_TRACE;
    m_queues.assertHeld();
    const CLogLevelScope scope(Global::levelOfPath(dir.absolutePath()));
    TransmitMessagePtr unit(new TransmitMessage(dirType));
    const QString error = unit->message.load(dir);
    if (!error.isEmpty()) {
        unit->message.messageId.clear();
        Global::debug(Source, QStringLiteral("Не удалось загрузить сообщение из каталога %1. %2").arg(dir.absolutePath(), error), 0);
        reportUnreadable(dir, QString(), MessageInfoFileName);
        return {};
    }
    return addMessage(unit, dir);
}

CQueueLoader::TransmitMessagePtr CQueueLoader::addInputMessage(const COrmixMessage& record)
{
    return addRecord(record, MessageDirInput);
}

CQueueLoader::TransmitMessagePtr CQueueLoader::addIncompleteMessage(const COrmixMessage& record)
{
    return addRecord(record, MessageDirIncomplete);
}

CQueueLoader::TransmitMessagePtr CQueueLoader::addRecord(const COrmixMessage& record, MessageDirType dirType)
{
    m_queues.assertHeld();
    TransmitMessagePtr unit(new TransmitMessage(dirType));
    unit->message = record;
    const CLogLevelScope scope(unit->level());
    return addMessage(unit, record.dir());
}

// Indexes a unit whose record is read, with the transfer record of a message to send.
// A record whose level is not its tree's stays where it is, unheld: it is never sent,
// logged or journaled at the level it names.
CQueueLoader::TransmitMessagePtr CQueueLoader::addMessage(const TransmitMessagePtr& unit, const QDir& dir)
{
    const QString path = dir.absolutePath();
    const MessageDirType dirType = unit->dirType;
    const QString id = unit->message.messageId;
    const QString levelError = unit->message.treeLevelError();
    if (!levelError.isEmpty()) {
        unit->message.messageId.clear();
        refuse(QStringLiteral("Сообщение %1 из каталога %2 не загружается. %3.").arg(id, path, levelError));
        return {};
    }
    if (!idFitsLevel(*unit)) {
        unit->message.messageId.clear();
        refuse(QStringLiteral("Сообщение %1 из каталога %2 не загружается. Идентификатор создан не для уровня секретности %3.")
                   .arg(id, path)
                   .arg(unit->level()));
        return {};
    }
    QHash<QString, TransmitMessagePtr>& index = dirType == MessageDirInput ? m_queues.m_inputMessagesById : m_queues.m_messagesById;
    if (index.contains(id)) {
        unit->message.messageId.clear();
        // A client may announce a folder that the start-up load has just read.
        if (isSameFolder(index.value(id)->message.dir(), dir))
            Global::debug(Source, QStringLiteral("Сообщение %1 из каталога %2 уже загружено").arg(id, path), 0);
        else
            Global::debug(Source, QStringLiteral("Не удалось загрузить сообщение из каталога %1. Идентификатор данного сообщения дублируется %2.")
                                      .arg(path, id),
                          0);
        return {};
    }
    if (dirType == MessageDirOutput || dirType == MessageDirTransit) {
        const QString error = loadTransmitInfo(*unit, dir);
        if (!error.isEmpty()) {
            Global::debug(Source, error, 0);
            reportUnreadable(dir, id, TransmitInfoFileName);
            unit->message.messageId.clear();
            return {};
        }
        m_queues.checkMessageAttaches(*unit);
    }
    unit->size = unit->message.totalSize;
    unit->dateTime = unit->message.createdUtc.toUTC();
    unit->calcPriority();
    m_queues.m_messages[dirType].insert(id, unit);
    index.insert(id, unit);
    Global::debug(Source, QStringLiteral("Создано сообщение %1, %2").arg(id, path),
                  Global::TransportDataLifetimeCategory);
    return unit;
}

// An id names the level of its tree (CMessage::idLevel), so that no level holds an id a
// message of another level may bear: which ids a level may hold, and what it is told of
// them, follows from the id and its own tree alone, whatever order the levels load in.
// Taken as they are: what the start that began the marks listed (CIdMarks), and a record
// the relay's own account or root wrote (a reception, whose id its sender chose, or root's
// own message): no level's user can make a file either owns.
bool CQueueLoader::idFitsLevel(const TransmitMessage& unit)
{
    const int level = unit.level();
    const QString& id = unit.message.messageId;
    if (CMessage::idLevel(id) == level || m_idMarks.isListed(level, id))
        return true;
    if (writtenByRelayOrRoot(unit.message.filePath))
        return true;
    if (!m_listingIds)
        return false;
    m_idMarks.list(level, id);
    return true;
}

// What is left on disk unheld, for a reason the operator must mend: the technical and the
// work log of the level in scope say so, once for each time it is loaded.
void CQueueLoader::refuse(const QString& text)
{
    Global::debug(Source, text, 0);
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning, text);
}

// A message the relay's account may not read would wait for ever, the operator none the
// wiser: the work log, which ormixClient status reads, says which entry and which right,
// once for each time the folder is loaded.
void CQueueLoader::reportUnreadable(const QDir& dir, const QString& messageId, const QString& file)
{
    const QString why = ReadAccess::problem(dir.absolutePath(), { file });
    if (why.isEmpty())
        return;
    const QString text = ReadAccess::messageText(dir.absolutePath(), messageId, why)
        + QStringLiteral(" Когда права будут исправлены, сообщение будет загружено при следующем запуске транспорта.");
    refuse(text);
}

// The log text of a transfer record that cannot be used, or empty.
QString CQueueLoader::loadTransmitInfo(TransmitMessage& unit, const QDir& dir)
{
    const QString path = dir.absolutePath();
    if (m_owner->noTransmit() && !dir.exists(TransmitInfoFileName)) {
        unit.transmitInfo.messageId = unit.message.messageId;
        for (const MessageAbonent& receiver : qAsConst(unit.message.receivers))
            unit.transmitInfo.addInfo(receiver.filteredName, 0, CTransmitInfo::Info::NotTransmitted);
        return QString();
    }
    const QString error = unit.transmitInfo.load(dir);
    if (!error.isEmpty())
        return QStringLiteral("Не удалось загрузить информацию о передаче сообщения из каталога %1. %2").arg(path, error);
    if (unit.transmitInfo.messageId != unit.message.messageId)
        return QStringLiteral("Исходящее сообщение пропускается %1 т.к. идентификатор message.info %2 не совпадает с идентификатором transmit.info %3")
            .arg(path, unit.message.messageId, unit.transmitInfo.messageId);
    return QString();
}

void CQueueLoader::loadNewMessage(int dirType, const QString& messageDirPath)
{
    ORMIX_TRACE;
    if (dirType < MessageDirIncomplete || dirType > MessageDirTransit || dirType == MessageDirDraft)
        return;
    CDaemonLocker lock(m_owner->mutex());
    const CLogLevelScope scope(Global::levelOfPath(messageDirPath));
    const TransmitMessagePtr message = loadMessage(QDir(messageDirPath), MessageDirType(dirType));
    if (!message || (dirType != MessageDirOutput && dirType != MessageDirTransit))
        return;
    m_queues.assignMessage(message);
    m_queues.m_prioritiesWanted();
}

void CQueueLoader::newTask(const QString& taskFilePath)
{
    ORMIX_TRACE;
    CDaemonLocker lock(m_owner->mutex());
    loadTask(taskFilePath);
    m_queues.m_prioritiesWanted();
}
