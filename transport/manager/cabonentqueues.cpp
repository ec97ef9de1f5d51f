#include "cabonentqueues.h"

#include "_ctransportipcproxy.h"
#include "cabonentsmodel.h"
#include "cabonentsstates.h"
#include "cabstractmanagerowner.h"
#include "ccallsettings.h"
#include "cdaemonlocker.h"
#include "cmessagestatusmodel.h"
#include "ctask.h"
#include "ctaskmessagestatus.h"
#include "ctaskoutputmessagedeleted.h"
#include "global.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>

namespace {

const QString Source = QStringLiteral("CConnectionManager");


QDateTime fileTimeUtc(const QString& path)
{
    const QFileInfo info(path);
    const QDateTime born = info.birthTime();
    return (born.isValid() ? born : info.metadataChangeTime()).toUTC();
}

// Queue order: higher priority first, then the earlier unit.
bool queuedBefore(const CAbonentQueues::TransmitDataPtr& a, const CAbonentQueues::TransmitDataPtr& b)
{
    if (a->priority != b->priority)
        return a->priority > b->priority;
    return a->dateTime < b->dateTime;
}

QString statusText(int status)
{
    return CMessageStatusModel::statusName(CMessageStatusModel::Status(status));
}

// The same folder, whatever links its two paths pass through.
bool isSameFolder(const QDir& a, const QDir& b)
{
    const QString canonical = a.canonicalPath();
    return !canonical.isEmpty() && canonical == b.canonicalPath();
}

} // namespace

CAbonentQueues::TransmitData::TransmitData(int dataType)
    : dataType(dataType)
{
}

CAbonentQueues::TransmitData::~TransmitData() = default;

bool CAbonentQueues::TransmitData::isPaused() const
{
    return dataType == Message && static_cast<const TransmitMessage*>(this)->transmitInfo.paused;
}

CAbonentQueues::TransmitMessage::TransmitMessage(MessageDirType dirType)
    : TransmitData(Message)
    , dirType(dirType)
{
}

CAbonentQueues::TransmitMessage::~TransmitMessage()
{
    if (message.messageId.isEmpty())
        return;
    Global::debug(Source, QStringLiteral("Удалено сообщение %1, %2").arg(message.messageId, message.dir().absolutePath()),
                  Global::TransportDataLifetimeCategory);
}

CAbonentQueues::TransmitTask::TransmitTask()
    : TransmitData(Task)
{
}

CAbonentQueues::TransmitTask::~TransmitTask()
{
    if (task && CSettings().debugTransportDataLifetime())
        Global::debug(Source, QStringLiteral("Удалена задача %1, %2").arg(task->type()).arg(taskFilePath),
                      Global::TransportDataLifetimeCategory);
}

void CAbonentQueues::TransmitData::calcPriority()
{
    const CCallSettings& c = CCallSettings::instance();
    if (dataType == Task) {
        priority = c.high + c.small + 1000;
        return;
    }
    if (isPaused()) {
        priority = 0;
        return;
    }
    const auto& unit = static_cast<const TransmitMessage&>(*this);
    priority = (size < c.smallSize ? c.small : 0) + c.priorityWeight(unit.message.priority);
}

void CAbonentQueues::Abonent::updateTransmitDataMaxPriority()
{
    maxPriority = 0;
    for (const TransmitDataPtr& unit : qAsConst(data)) {
        if (unit->dataType == TransmitData::Task) {
            if (static_cast<const TransmitTask&>(*unit).task->type() == CTask::MessageStatus)
                maxPriority = qMax(maxPriority, 1);
        } else if (!unit->isPaused()) {
            maxPriority = qMax(maxPriority, int(static_cast<const TransmitMessage&>(*unit).message.priority));
        }
    }
}

CAbonentQueues::TransmitDataPtr CAbonentQueues::Abonent::firstReady(const QStringList& skipped) const
{
    for (const TransmitDataPtr& unit : data) {
        if (unit->dataType == TransmitData::Task) {
            if (!skipped.contains(static_cast<const TransmitTask&>(*unit).taskFilePath))
                return unit;
            continue;
        }
        const auto& message = static_cast<const TransmitMessage&>(*unit);
        if (!message.transmitInfo.paused && !message.deleted && !skipped.contains(message.message.messageId))
            return unit;
    }
    return {};
}

CAbonentQueues::CAbonentQueues(CAbstractManagerOwner* owner, std::function<void()> prioritiesWanted)
    : m_owner(owner)
    , m_prioritiesWanted(std::move(prioritiesWanted))
    , m_thread(QThread::currentThread())
{
}

CAbonentQueues::~CAbonentQueues()
{
    clear();
}

// The checks cost nothing in a release build. load runs before any protocol thread, or
// with the mutex held.
void CAbonentQueues::assertHeld() const
{
    Q_ASSERT(CDaemonLocker::isHeld(m_owner->mutex()) || (m_loading && onOwnThread()));
}

bool CAbonentQueues::onOwnThread() const
{
    return QThread::currentThread() == m_thread;
}

void CAbonentQueues::load(const CAbonentsStates& states)
{
    Q_ASSERT(onOwnThread());
    m_loading = true;
    loadAbonents(states);
    loadTasks();
    loadMessages();
    m_loading = false;
    // One sort per queue: sorting at every insertion would cost O(n² log n) at start-up.
    for (Abonent* abonent : qAsConst(m_abonents)) {
        std::stable_sort(abonent->data.begin(), abonent->data.end(), queuedBefore);
        abonent->updateTransmitDataMaxPriority();
    }
}

void CAbonentQueues::clear()
{
    Q_ASSERT(onOwnThread());
    qDeleteAll(m_abonents);
    m_abonents.clear();
    m_abonentsByName.clear();
    m_transitNodes.clear();
    m_directoryNames.clear();
    m_channelSettings.clear();
    m_directoryRead = false;
    for (auto& list : m_messages)
        list.clear();
    m_messagesById.clear();
    m_inputMessagesById.clear();
    m_tasks.clear();
}

const QList<CAbonentQueues::Abonent*>& CAbonentQueues::abonents() const
{
    Q_ASSERT(onOwnThread() || CDaemonLocker::isHeld(m_owner->mutex()));
    return m_abonents;
}

CAbonentQueues::Abonent* CAbonentQueues::abonent(const QString& filteredName) const
{
    Q_ASSERT(onOwnThread() || CDaemonLocker::isHeld(m_owner->mutex()));
    return m_abonentsByName.value(filteredName);
}

void CAbonentQueues::sortAbonents(const std::function<bool(const Abonent*, const Abonent*)>& before)
{
    Q_ASSERT(onOwnThread());
    std::stable_sort(m_abonents.begin(), m_abonents.end(), before);
}

CAbonentQueues::TransmitMessagePtr CAbonentQueues::messageById(const QString& id) const
{
    assertHeld();
    return m_messagesById.value(id);
}

CAbonentQueues::TransmitMessagePtr CAbonentQueues::inputMessageById(const QString& id) const
{
    assertHeld();
    return m_inputMessagesById.value(id);
}

QString CAbonentQueues::transitNode(const QString& filteredReceiver) const
{
    assertHeld();
    return m_transitNodes.value(filteredReceiver);
}

bool CAbonentQueues::knowsAbonent(const QString& filteredName) const
{
    assertHeld();
    return !m_directoryRead || m_directoryNames.contains(filteredName);
}

bool CAbonentQueues::knowsAnyAbonent(const QStringList& names) const
{
    return std::any_of(names.cbegin(), names.cend(), [this](const QString& name) {
        const QString filtered = Global::filteredName(name);
        return filtered == m_ownFilteredName || knowsAbonent(filtered);
    });
}

bool CAbonentQueues::isReceiving(const QString& id) const
{
    assertHeld();
    return m_receivingMessages.contains(id);
}

bool CAbonentQueues::channelSettings(const QString& filteredName, int channelType, QByteArray* settings) const
{
    CDaemonLocker lock(m_owner->mutex());
    const QHash<int, QByteArray> channels = m_channelSettings.value(filteredName);
    if (!channels.contains(channelType))
        return false;
    *settings = channels.value(channelType);
    return true;
}

QList<CAbonentQueues::TransmitMessagePtr> CAbonentQueues::messages(MessageDirType dirType) const
{
    CDaemonLocker lock(m_owner->mutex());
    return m_messages[dirType].values();
}

int CAbonentQueues::taskCount() const
{
    CDaemonLocker lock(m_owner->mutex());
    return m_tasks.size();
}

void CAbonentQueues::loadAbonents(const CAbonentsStates& states)
{
    ORMIX_TRACE;
    Global::debug(Source, QStringLiteral("Загрузка нового списка абонентов"), Global::TransportAbonentsCategory);

    CAbonentsModel model;
    const QString error = model.loadAbonents(Global::abonentsFilePath());
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("Ошибка загрузки списка абонентов. %1").arg(error), 0);
        m_owner->createWarningTask(QStringLiteral("Транспорт: Ошибка загрузки таблицы абонентов транспортом"),
                                   QStringLiteral("Транспорту не удалось загрузить таблицу абонентов. %1").arg(error), 0);
        Global::debug(Source, QStringLiteral("Собственный абонент: %1").arg(m_ownName), 0);
        return;
    }
    m_ownName = model.ownName();
    m_ownFilteredName = model.ownFilteredName();
    m_directoryRead = true;

    QList<const CAbonentsModel::Item*> throughTransit;
    for (int row = 0; row < model.rowCount(); ++row) {
        const CAbonentsModel::Item* item = model.item(model.index(row, 0));
        if (!item || item->type != CAbonentsModel::Abonent)
            continue;
        m_directoryNames.insert(item->filteredName);
        for (const CAbonentsModel::Channel& channel : item->channels)
            m_channelSettings[item->filteredName].insert(channel.type, channel.settings);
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
            AbonentChannel copy;
            copy.type = channel.type;
            copy.enabled = channel.enabled;
            copy.settings = channel.settings;
            abonent->channels.append(copy);
        }
        m_abonents.append(abonent);
        m_abonentsByName.insert(abonent->filteredName, abonent);
        Global::debug(Source, QStringLiteral("Загружен рабочий абонент '%1'").arg(abonent->name),
                      Global::TransportAbonentsCategory);
    }
    for (const CAbonentsModel::Item* item : qAsConst(throughTransit)) {
        const Abonent* transit = m_abonentsByName.value(item->filteredTransitName);
        if (!transit) {
            Global::debug(Source, QStringLiteral("Абонент '%1' пропускается т.к. его транзитный узел '%2' не является рабочим")
                                      .arg(item->name, item->transitName), Global::TransportAbonentsCategory);
            continue;
        }
        m_transitNodes.insert(item->filteredName, transit->filteredName);
        Global::debug(Source, QStringLiteral("Загружен транзитный абонент '%1', его узел - '%2'").arg(item->name, transit->name),
                      Global::TransportAbonentsCategory);
    }
    Global::debug(Source, QStringLiteral("Собственный абонент: %1").arg(m_ownName), 0);
}

void CAbonentQueues::loadTasks()
{
    ORMIX_TRACE;
    for (int level = 0; level < m_owner->secrecyLevelsCount(); ++level) {
        const QDir dir = Global::tasksToTransportDir(level);
        const QStringList names = dir.entryList({ QStringLiteral("*.task") }, QDir::Files, QDir::Name);
        for (const QString& name : names)
            loadTask(dir.absoluteFilePath(name));
    }
}

CAbonentQueues::TransmitTaskPtr CAbonentQueues::makeTask(const QSharedPointer<CTask>& task, const QString& path) const
{
    TransmitTaskPtr unit(new TransmitTask);
    unit->size = task->toByteArray().size();
    unit->task = task;
    unit->taskFilePath = path;
    unit->dateTime = fileTimeUtc(path);
    unit->calcPriority();
    return unit;
}

void CAbonentQueues::queueTask(Abonent& abonent, const TransmitTaskPtr& unit)
{
    enqueue(abonent, unit);
    m_tasks.insert(unit);
    Global::debug(Source, QStringLiteral("Создана задача %1, %2").arg(unit->task->type()).arg(unit->taskFilePath),
                  Global::TransportDataLifetimeCategory);
}

void CAbonentQueues::loadTask(const QString& path)
{
    ORMIX_TRACE;
    assertHeld();
    QString error;
    std::unique_ptr<CTask> loaded = CTask::load(path, &error);
    if (!error.isEmpty() || !loaded) {
        Global::debug(Source, QStringLiteral("Не удалось загрузить задачу '%1'. %2").arg(path, error), 0);
        return;
    }
    const QSharedPointer<CTask> task(loaded.release());
    if (task->type() == CTask::MessageStatus) {
        const auto& status = static_cast<const CTaskMessageStatus&>(*task);
        Global::debug(Source, QStringLiteral("Загружена задача '%1' типа %2 - изменение статуса сообщения id: %3, получатель: '%4', "
                                             "статус: '%5' (%6), получатель задачи: '%7'")
                                  .arg(path)
                                  .arg(task->type())
                                  .arg(status.messageId, status.receiver, statusText(status.status))
                                  .arg(status.status)
                                  .arg(status.taskReceiver),
                      Global::TransportTasksCategory);
        if (dropForUnknownReceiver(status, path))
            return;
        Abonent* abonent = abonentFor(Global::filteredName(status.taskReceiver));
        if (!abonent) {
            Global::debug(Source, QStringLiteral("Не удалось найти абонента '%1' чтобы отправить ему задачу").arg(status.taskReceiver),
                          Global::TransportTasksCategory);
            return;
        }
        queueTask(*abonent, makeTask(task, path));
        return;
    }
    if (task->type() == CTask::OutputMessageDeleted) {
        auto& deletion = static_cast<CTaskOutputMessageDeleted&>(*task);
        Global::debug(Source, QStringLiteral("Загружена задача '%1' типа %2 - удаление исходящего сообщения id: %3, получатели: %4")
                                  .arg(path)
                                  .arg(task->type())
                                  .arg(deletion.messageId, deletion.receivers.join(QStringLiteral(", "))),
                      Global::TransportTasksCategory);
        if (!dropUnknownReceivers(deletion, path))
            return;
        for (const QString& receiver : deletion.receivers) {
            if (Abonent* abonent = abonentFor(Global::filteredName(receiver)))
                queueTask(*abonent, makeTask(task, path));
        }
        return;
    }
    qWarning("CConnectionManager: task type %d is not queued", task->type());
}

// A receiver the directory does not know can never be reached, and the task would wait
// for it for ever: its part is dropped. False when nothing is left, the file removed.
bool CAbonentQueues::dropUnknownReceivers(CTaskOutputMessageDeleted& task, const QString& path)
{
    if (!m_directoryRead)
        return true;
    const QStringList receivers = task.receivers;
    for (const QString& receiver : receivers) {
        if (knowsAbonent(Global::filteredName(receiver)))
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
        if (!QFile::remove(path))
            Global::debug(Source, QStringLiteral("Не удалось удалить файл задачи '%1' типа %2").arg(path).arg(task.type()), 0);
        return false;
    }
    const QString error = task.save(path, true);
    if (!error.isEmpty())
        Global::debug(Source, QStringLiteral("Не удалось изменить файл задачи '%1' типа %2. %3").arg(path).arg(task.type()).arg(error), 0);
    return true;
}

// A status for an abonent the directory does not know would wait in "toTransport" for
// ever: the file goes. True when it went.
bool CAbonentQueues::dropForUnknownReceiver(const CTaskMessageStatus& task, const QString& path)
{
    const QString receiver = Global::filteredName(task.taskReceiver);
    if (receiver == m_ownFilteredName || knowsAbonent(receiver))
        return false;
    const QString text = QStringLiteral("Задача '%1' изменения статуса сообщения id: %2 адресована абоненту '%3', которого нет "
                                        "в списке абонентов. Задача удаляется.")
                             .arg(path, task.messageId, task.taskReceiver);
    Global::debug(Source, text, 0);
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning, text);
    if (!QFile::remove(path))
        Global::debug(Source, QStringLiteral("Не удалось удалить файл задачи '%1' типа %2").arg(path).arg(task.type()), 0);
    return true;
}

void CAbonentQueues::loadMessages()
{
    ORMIX_TRACE;
    for (int level = 0; level < m_owner->secrecyLevelsCount(); ++level) {
        loadMessagesFromDir(Global::incompleteMessagesDir(level), MessageDirIncomplete);
        loadMessagesFromDir(Global::inputMessagesDir(level), MessageDirInput);
        loadMessagesFromDir(Global::outputMessagesDir(level), MessageDirOutput);
        loadMessagesFromDir(Global::transitMessagesDir(level), MessageDirTransit);
    }
    Global::debug(Source, QStringLiteral("Загружено %1 принимаемых сообщений").arg(m_messages[MessageDirIncomplete].size()), 0);
    Global::debug(Source, QStringLiteral("Загружено %1 входящих сообщений").arg(m_messages[MessageDirInput].size()), 0);
    Global::debug(Source, QStringLiteral("Загружено %1 исходящих сообщений").arg(m_messages[MessageDirOutput].size()), 0);
    Global::debug(Source, QStringLiteral("Загружено %1 транзитных сообщений").arg(m_messages[MessageDirTransit].size()), 0);

    for (const TransmitMessagePtr& message : m_messages[MessageDirOutput].values())
        assignMessage(message);
    for (const TransmitMessagePtr& message : m_messages[MessageDirTransit].values()) {
        if (!assignMessage(message))
            removeTransitMessageWhenServed(message);
    }
}

void CAbonentQueues::loadMessagesFromDir(const QDir& dir, MessageDirType dirType)
{
    static const QRegularExpression Name(QStringLiteral("\\A\\d{8,8}\\z"));
    const bool placed = dirType == MessageDirInput || dirType == MessageDirTransit;
    if (placed)
        removeUnfinishedCopies(dir);
    const QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        if (dirType == MessageDirIncomplete && removeUnstartedReception(QDir(dir.absoluteFilePath(name))))
            continue;
        if (!Name.match(name).hasMatch()) {
            Global::debug(Source, QStringLiteral("Каталог %1 пропускается из-за имени").arg(dir.absoluteFilePath(name)), 0);
            continue;
        }
        if (!placed || !removeUnfilledReservation(dir, name))
            loadMessage(QDir(dir.absoluteFilePath(name)), dirType);
    }
}

// A copy into "input/" or "transit/" is made under a hidden ".copy_" name and renamed
// into place once whole: one still there was cut short, and nothing refers to it.
void CAbonentQueues::removeUnfinishedCopies(const QDir& dir)
{
    const QStringList names = dir.entryList({ QStringLiteral(".copy_*") }, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QString path = dir.absoluteFilePath(name);
        if (QDir(path).removeRecursively())
            Global::debug(Source, QStringLiteral("Удален каталог прерванного копирования сообщения %1").arg(path), 0);
        else
            Global::debug(Source, QStringLiteral("Не удалось удалить каталог прерванного копирования сообщения %1").arg(path), 0);
    }
}

// An empty numbered folder holds no message: a placement that took its name with an
// empty folder first and was killed before renaming over it left one. rmdir removes
// nothing that holds anything.
bool CAbonentQueues::removeUnfilledReservation(const QDir& dir, const QString& name)
{
    if (!QDir(dir).rmdir(name))
        return false;
    Global::debug(Source, QStringLiteral("Удален пустой каталог прерванного размещения сообщения %1").arg(dir.absoluteFilePath(name)), 0);
    return true;
}

// A reception killed before its record was whole leaves a folder with at most the
// record's unfinished ".new" and the transfer record naming the peer: nothing of it was
// confirmed to the peer, who offers the message again, so the folder only stands in the way.
bool CAbonentQueues::removeUnstartedReception(const QDir& dir)
{
    static const QStringList Unstarted{ MessageInfoFileName + QStringLiteral(".new"), TransmitInfoFileName,
                                        TransmitInfoFileName + QStringLiteral(".new"), TransmitInfoFileName + QStringLiteral(".old") };
    const QStringList entries = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        if (!Unstarted.contains(entry))
            return false;
    }
    const QString path = dir.absolutePath();
    if (!QDir(path).removeRecursively()) {
        Global::debug(Source, QStringLiteral("Не удалось удалить каталог прерванного приема %1").arg(path), 0);
        return true;
    }
    Global::debug(Source, QStringLiteral("Удален каталог прерванного приема %1: запись сообщения не была получена полностью").arg(path), 0);
    return true;
}

CAbonentQueues::TransmitMessagePtr CAbonentQueues::loadMessage(const QDir& dir, MessageDirType dirType)
{
    ORMIX_TRACE;
    assertHeld();
    TransmitMessagePtr unit(new TransmitMessage(dirType));
    const QString error = unit->message.load(dir);
    if (!error.isEmpty()) {
        unit->message.messageId.clear();
        Global::debug(Source, QStringLiteral("Не удалось загрузить сообщение из каталога %1. %2").arg(dir.absolutePath(), error), 0);
        return {};
    }
    return addMessage(unit, dir);
}

CAbonentQueues::TransmitMessagePtr CAbonentQueues::addInputMessage(const COrmixMessage& record)
{
    assertHeld();
    TransmitMessagePtr unit(new TransmitMessage(MessageDirInput));
    unit->message = record;
    return addMessage(unit, record.dir());
}

// Indexes a unit whose record is read, with the transfer record of a message to send.
CAbonentQueues::TransmitMessagePtr CAbonentQueues::addMessage(const TransmitMessagePtr& unit, const QDir& dir)
{
    const QString path = dir.absolutePath();
    const MessageDirType dirType = unit->dirType;
    const QString id = unit->message.messageId;
    QHash<QString, TransmitMessagePtr>& index = dirType == MessageDirInput ? m_inputMessagesById : m_messagesById;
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
            unit->message.messageId.clear();
            Global::debug(Source, error, 0);
            return {};
        }
        checkMessageAttaches(*unit);
    }
    unit->size = unit->message.totalSize;
    unit->dateTime = unit->message.createdUtc.toUTC();
    unit->calcPriority();
    m_messages[dirType].insert(id, unit);
    index.insert(id, unit);
    Global::debug(Source, QStringLiteral("Создано сообщение %1, %2").arg(id, path),
                  Global::TransportDataLifetimeCategory);
    return unit;
}

// The log text of a transfer record that cannot be used, or empty.
QString CAbonentQueues::loadTransmitInfo(TransmitMessage& unit, const QDir& dir)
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

void CAbonentQueues::checkMessageAttaches(TransmitMessage& unit)
{
    if (unit.transmitInfo.paused)
        return;
    const QDir dir = unit.message.dir();
    for (const MessageAttach& attach : qAsConst(unit.message.attachments)) {
        const QFileInfo file(dir.filePath(QStringLiteral("files/%1").arg(attach.name)));
        QString text;
        if (!file.exists())
            text = QStringLiteral("У сообщения %1 (id: %2) отсутствует вложение %3. Сообщение ставится на паузу.");
        else if (file.size() != attach.storedSize)
            text = QStringLiteral("У сообщения %1 (id: %2) повреждено или изменено вложение %3. Сообщение ставится на паузу.");
        if (text.isEmpty())
            continue;
        text = text.arg(dir.absolutePath(), unit.message.messageId, attach.name);
        Global::debug(Source, text, 0);
        m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning, text);
        forcePause(unit, text);
        return;
    }
}

void CAbonentQueues::forcePause(TransmitMessage& unit, const QString& text)
{
    unit.transmitInfo.paused = true;
    const QString error = unit.transmitInfo.save(unit.message.dir());
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("Не удалось сохранить transmit.info для сообщения %1 (id: %2) при постановке на паузу. %3")
                                  .arg(unit.message.dir().absolutePath(), unit.message.messageId, error),
                      0);
        return;
    }
    emit _CTransportIpcProxy::instance()->updateMessage(unit.message.messageId, unit.dirType == MessageDirTransit,
                                                        unit.message.secrecy);
    m_owner->createWarningTask(QStringLiteral("Сообщение принудительно поставлено на паузу"), text, unit.message.secrecy);
}

CAbonentQueues::Abonent* CAbonentQueues::abonentFor(const QString& filteredReceiver) const
{
    if (Abonent* direct = m_abonentsByName.value(filteredReceiver))
        return direct;
    const auto transit = m_transitNodes.constFind(filteredReceiver);
    return transit == m_transitNodes.constEnd() ? nullptr : m_abonentsByName.value(*transit);
}

bool CAbonentQueues::isTransitLoop(const TransmitMessage& unit, const Abonent& abonent) const
{
    return unit.transmitInfo.transitFilteredReceivers.contains(abonent.filteredName)
        || abonent.filteredName == unit.message.senderFilteredName;
}

void CAbonentQueues::applyTransitLoopRule(const TransmitMessagePtr& unit, const Abonent& abonent, const QString& receiverName)
{
    if (unit->transmitInfo.paused || !isTransitLoop(*unit, abonent))
        return;
    const QString text = QStringLiteral("У получателя '%1' в сообщении %2 (id: %3) обнаружен цикличный транзитный маршрут. "
                                        "Сообщение ставится на паузу.")
                             .arg(receiverName, unit->message.dir().absolutePath(), unit->message.messageId);
    Global::debug(Source, text, 0);
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning, text);
    forcePause(*unit, text);
    // Already queued elsewhere as ready: it must leave the ready parts.
    for (Abonent* holder : abonentsHolding(unit.data()))
        requeue(*holder, unit);
}

bool CAbonentQueues::assignMessage(const TransmitMessagePtr& unit)
{
    ORMIX_TRACE;
    assertHeld();
    const bool checksRecord = unit->dirType == MessageDirOutput || unit->dirType == MessageDirTransit;
    bool queued = false;
    for (const MessageAbonent& receiver : qAsConst(unit->message.receivers)) {
        if (checksRecord) {
            const CTransmitInfo::Info* info = unit->transmitInfo.info(receiver.filteredName);
            if (!info || info->state != CTransmitInfo::Info::NotTransmitted)
                continue;
        }
        Abonent* abonent = abonentFor(receiver.filteredName);
        if (!abonent) {
            Global::debug(Source, QStringLiteral("Получатель '%1' в сообщении %2 (id: %3) пропускается т.к. он не является рабочим")
                                      .arg(receiver.name, unit->message.dir().absolutePath(), unit->message.messageId),
                          Global::TransportAbonentsCategory);
            if (unit->dirType == MessageDirTransit)
                warnUnreachableTransit(*unit, receiver);
            continue;
        }
        queued = true;
        if (abonent->holds(unit.data()))
            continue;
        applyTransitLoopRule(unit, *abonent, receiver.name);
        enqueue(*abonent, unit);
    }
    return queued;
}

// A relayed message waits for a receiver it cannot reach until the directory changes;
// the operator must hear of it, not find it in "transit/" one day.
void CAbonentQueues::warnUnreachableTransit(const TransmitMessage& unit, const MessageAbonent& receiver)
{
    const QString reason = knowsAbonent(receiver.filteredName) ? QStringLiteral("он не является рабочим")
                                                                 : QStringLiteral("его нет в списке абонентов");
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning,
                          QStringLiteral("Транзитное сообщение %1 (id: %2) не может быть передано получателю '%3': %4. "
                                         "Сообщение ждет в каталоге транзитных.")
                              .arg(unit.message.dir().absolutePath(), unit.message.messageId, receiver.name, reason));
}

void CAbonentQueues::forgetMessage(const TransmitMessagePtr& unit)
{
    const QString& id = unit->message.messageId;
    m_messages[unit->dirType].remove(id);
    (unit->dirType == MessageDirInput ? m_inputMessagesById : m_messagesById).remove(id);
}

void CAbonentQueues::removeIncompleteMessage(const TransmitMessagePtr& unit)
{
    assertHeld();
    forgetMessage(unit);
}

// A unit goes into the ready part in queue order, or into the paused part. While loading,
// units are only appended; init sorts each queue once.
void CAbonentQueues::enqueue(Abonent& abonent, const TransmitDataPtr& unit)
{
    abonent.queued.insert(unit.data());
    if (unit->isPaused()) {
        abonent.paused.append(unit);
        return;
    }
    ++m_workGeneration;
    if (unit->dataType == TransmitData::Message)
        abonent.dataSize += unit->size;
    if (m_loading) {
        abonent.data.append(unit);
    } else {
        abonent.data.insert(std::upper_bound(abonent.data.begin(), abonent.data.end(), unit, queuedBefore), unit);
    }
    if (unit->dataType == TransmitData::Message)
        abonent.maxPriority = qMax(abonent.maxPriority, int(static_cast<const TransmitMessage&>(*unit).message.priority));
    else if (static_cast<const TransmitTask&>(*unit).task->type() == CTask::MessageStatus)
        abonent.maxPriority = qMax(abonent.maxPriority, 1);
}

// Takes the unit out of the abonent's queue; false when it was not there.
bool CAbonentQueues::dequeue(Abonent& abonent, const TransmitData* unit)
{
    if (!abonent.queued.remove(unit))
        return false;
    auto same = [unit](const TransmitDataPtr& queued) { return queued.data() == unit; };
    const auto ready = std::find_if(abonent.data.begin(), abonent.data.end(), same);
    if (ready != abonent.data.end()) {
        if (unit->dataType == TransmitData::Message)
            abonent.dataSize -= unit->size;
        abonent.data.erase(ready);
        return true;
    }
    const auto paused = std::find_if(abonent.paused.begin(), abonent.paused.end(), same);
    if (paused != abonent.paused.end())
        abonent.paused.erase(paused);
    return true;
}

// Puts a queued unit where its priority and pause flag now place it.
void CAbonentQueues::requeue(Abonent& abonent, const TransmitDataPtr& unit)
{
    if (dequeue(abonent, unit.data()))
        enqueue(abonent, unit);
    abonent.updateTransmitDataMaxPriority();
}

QList<CAbonentQueues::Abonent*> CAbonentQueues::abonentsHolding(const TransmitData* unit) const
{
    QList<Abonent*> holders;
    for (Abonent* abonent : m_abonents) {
        if (abonent->holds(unit))
            holders.append(abonent);
    }
    return holders;
}

CAbonentQueues::TransmitDataPtr CAbonentQueues::dataForAbonent(const QString& filteredName, const QStringList& skipped)
{
    CDaemonLocker lock(m_owner->mutex());
    const Abonent* abonent = m_abonentsByName.value(filteredName);
    return abonent ? abonent->firstReady(skipped) : TransmitDataPtr();
}

bool CAbonentQueues::addReceivingMessage(const QString& id)
{
    CDaemonLocker lock(m_owner->mutex());
    if (m_receivingMessages.contains(id))
        return false;
    m_receivingMessages.insert(id);
    return true;
}

void CAbonentQueues::removeReceivingMessage(const QString& id)
{
    CDaemonLocker lock(m_owner->mutex());
    m_receivingMessages.remove(id);
}

bool CAbonentQueues::addUniqueConnection(const UniqueConnection& connection)
{
    CDaemonLocker lock(m_owner->mutex());
    for (UniqueConnection& holder : m_uniqueConnections) {
        if (holder.channelType != connection.channelType || holder.abonentName != connection.abonentName)
            continue;
        if (!newerTakesTheName(holder, connection))
            return false;
        if (holder.replaced)
            *holder.replaced = true;
        holder = connection;
        return true;
    }
    m_uniqueConnections.append(connection);
    return true;
}

// Of two calls that crossed, one placed here and one by the peer, the call placed by the
// abonent of the lower filtered name stays: the peer, deciding alike, keeps the same
// one. A second call the same way means its caller has given the first up (our
// daemons never call again over a channel type they are connected on), so the newer
// one takes the name from a holder that would only wait for its silence limit.
bool CAbonentQueues::newerTakesTheName(const UniqueConnection& holder, const UniqueConnection& newer) const
{
    if (holder.placedHere == newer.placedHere)
        return true;
    const QString peer = Global::filteredName(newer.abonentName);
    const bool ownCallStays = m_ownFilteredName < peer;
    Global::debug(Source, QStringLiteral("Встречные вызовы с абонентом '%1' по каналу %2: остается вызов, сделанный абонентом '%3'")
                              .arg(newer.abonentName)
                              .arg(newer.channelType)
                              .arg(ownCallStays ? m_ownName : newer.abonentName),
                  Global::TransportConnectsCategory);
    return newer.placedHere == ownCallStays;
}

void CAbonentQueues::noteWorkLeftAtIdleEnd(const QString& filteredName, const QStringList& refused)
{
    CDaemonLocker lock(m_owner->mutex());
    Abonent* abonent = m_abonentsByName.value(filteredName);
    if (abonent && abonent->firstReady(refused))
        abonent->workLeftAtIdleEnd = true;
}

void CAbonentQueues::removeUniqueConnection(CTransportProtocol* protocol)
{
    CDaemonLocker lock(m_owner->mutex());
    for (int i = 0; i < m_uniqueConnections.size(); ++i) {
        if (m_uniqueConnections.at(i).protocol == protocol) {
            m_uniqueConnections.removeAt(i);
            return;
        }
    }
}

bool CAbonentQueues::needAbortDataTransmittion(const QString& filteredName, const TransmitMessagePtr& current)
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

QStringList CAbonentQueues::filteredReceivers(const QString& filteredName, const TransmitMessage* message)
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

void CAbonentQueues::dataTransmitted(const QString& filteredName, const TransmitDataPtr& unit)
{
    ORMIX_TRACE;
    assertHeld();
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
void CAbonentQueues::removeTransitMessageWhenServed(const TransmitMessagePtr& message)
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
    emit _CTransportIpcProxy::instance()->updateMessage(message->message.messageId, true, message->message.secrecy);
}

void CAbonentQueues::loadNewMessage(int dirType, const QString& messageDirPath)
{
    ORMIX_TRACE;
    if (dirType < MessageDirIncomplete || dirType > MessageDirTransit || dirType == MessageDirDraft)
        return;
    CDaemonLocker lock(m_owner->mutex());
    const TransmitMessagePtr message = loadMessage(QDir(messageDirPath), MessageDirType(dirType));
    if (!message || (dirType != MessageDirOutput && dirType != MessageDirTransit))
        return;
    assignMessage(message);
    m_prioritiesWanted();
}

void CAbonentQueues::newTask(const QString& taskFilePath)
{
    ORMIX_TRACE;
    CDaemonLocker lock(m_owner->mutex());
    loadTask(taskFilePath);
    m_prioritiesWanted();
}

void CAbonentQueues::messageDeleted(int messageDirType, const QString& messageId)
{
    ORMIX_TRACE;
    CDaemonLocker lock(m_owner->mutex());
    const TransmitMessagePtr message = heldMessage(messageDirType, messageId);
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

CAbonentQueues::TransmitMessagePtr CAbonentQueues::heldMessage(int messageDirType, const QString& messageId) const
{
    return messageDirType == MessageDirInput ? m_inputMessagesById.value(messageId) : m_messagesById.value(messageId);
}

bool CAbonentQueues::clientMayTouch(int messageDirType, const QString& messageId, int clientLevels) const
{
    CDaemonLocker lock(m_owner->mutex());
    const TransmitMessagePtr message = heldMessage(messageDirType, messageId);
    if (!message || Global::hasLevel(clientLevels, message->message.secrecy))
        return true;
    Global::debug(Source, QStringLiteral("Уведомление клиента о сообщении с id '%1' отклонено: пользователь клиента не может "
                                         "писать в уровень секретности %2")
                              .arg(messageId)
                              .arg(message->message.secrecy),
                  0);
    return false;
}

void CAbonentQueues::clientTransmitInfoChanged(const QString& messageId, int clientLevels)
{
    if (clientMayTouch(MessageDirOutput, messageId, clientLevels))
        transmitInfoChanged(messageId);
}

void CAbonentQueues::clientMessageDeleted(int messageDirType, const QString& messageId, int clientLevels)
{
    if (clientMayTouch(messageDirType, messageId, clientLevels))
        messageDeleted(messageDirType, messageId);
}

// Out of every queue and index.
void CAbonentQueues::dropMessage(const TransmitMessagePtr& message)
{
    assertHeld();
    for (Abonent* holder : abonentsHolding(message.data())) {
        dequeue(*holder, message.data());
        holder->updateTransmitDataMaxPriority();
    }
    m_prioritiesWanted();
    forgetMessage(message);
}

void CAbonentQueues::transmitInfoChanged(const QString& messageId)
{
    ORMIX_TRACE;
    CDaemonLocker lock(m_owner->mutex());
    const TransmitMessagePtr message = heldMessage(MessageDirOutput, messageId);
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
        emit _CTransportIpcProxy::instance()->updateMessage(messageId, message->dirType == MessageDirTransit,
                                                            message->message.secrecy);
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
    m_prioritiesWanted();
}
