#include "cconnectionmanager.h"

#include "cabonentsmodel.h"
#include "cabstractchannelshost.h"
#include "cabstractmanagerowner.h"
#include "cmessagestatusmodel.h"
#include "ctask.h"
#include "ctaskmessagestatus.h"
#include "ctaskoutputmessagedeleted.h"
#include "_ctransportipcproxy.h"
#include "global.h"

#include <QFileInfo>
#include "cdaemonlocker.h"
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
bool queuedBefore(const CConnectionManager::TransmitDataPtr& a, const CConnectionManager::TransmitDataPtr& b)
{
    if (a->priority != b->priority)
        return a->priority > b->priority;
    return a->dateTime < b->dateTime;
}

QString statusText(int status)
{
    return CMessageStatusModel::statusName(CMessageStatusModel::Status(status));
}

} // namespace

CConnectionManager::TransmitData::TransmitData(int dataType)
    : dataType(dataType)
{
}

CConnectionManager::TransmitData::~TransmitData() = default;

bool CConnectionManager::TransmitData::isPaused() const
{
    return dataType == Message && static_cast<const TransmitMessage*>(this)->transmitInfo.paused;
}

CConnectionManager::TransmitMessage::TransmitMessage(MessageDirType dirType)
    : TransmitData(Message)
    , dirType(dirType)
{
}

CConnectionManager::TransmitMessage::~TransmitMessage()
{
    if (message.messageId.isEmpty())
        return;
    Global::debug(Source, QStringLiteral("Удалено сообщение %1, %2").arg(message.messageId, message.dir().absolutePath()),
                  Global::TransportDataLifetimeCategory);
}

CConnectionManager::TransmitTask::TransmitTask()
    : TransmitData(Task)
{
}

CConnectionManager::TransmitTask::~TransmitTask()
{
    if (task && CSettings().debugTransportDataLifetime())
        Global::debug(Source, QStringLiteral("Удалена задача %1, %2").arg(task->type()).arg(taskFilePath),
                      Global::TransportDataLifetimeCategory);
}

CConnectionManager::CConnectionManager(CAbstractManagerOwner* owner, QObject* parent)
    : QObject(parent)
    , m_owner(owner)
    , m_taskRouter(owner, *this)
    , m_autoDeletion(owner, *this)
{
    ORMIX_TRACE;
    m_connectTimer.setInterval(CSettings().intValue(QStringLiteral("Details/transportConnectionTickInterval"), 100, 50, 60000));
    connect(&m_connectTimer, &QTimer::timeout, this, &CConnectionManager::connectTick);
}

CConnectionManager::~CConnectionManager()
{
    internalClear();
}

void CConnectionManager::init()
{
    ORMIX_TRACE;
    m_host = m_owner->channelsHost();
    internalClear();
    const QString error = m_abonentsStates.loadData();
    if (!error.isEmpty())
        Global::debug(Source, QStringLiteral("Ошибка загрузки онлайн состояния абонентов. %1").arg(error), 0);
    m_loading = true;
    loadAbonents();
    loadTasks();
    loadMessages();
    m_loading = false;
    // One sort per queue: sorting at every insertion would cost O(n² log n) at start-up.
    for (Abonent* abonent : qAsConst(m_abonents)) {
        std::stable_sort(abonent->data.begin(), abonent->data.end(), queuedBefore);
        abonent->updateTransmitDataMaxPriority();
    }
    calcAbonentsPriority();
}

void CConnectionManager::start()
{
    m_connectTimer.start();
}

void CConnectionManager::stop()
{
    ORMIX_TRACE;
    m_connectTimer.stop();
    m_roundRunning = false;
    m_priorityPending = false;
    m_callCursor = 0;
    if (m_statesSaveTimer.isValid()) {
        m_statesSaveTimer.invalidate();
        saveStates();
    }
}

void CConnectionManager::internalClear()
{
    qDeleteAll(m_abonents);
    m_abonents.clear();
    m_abonentsByName.clear();
    m_transitNodes.clear();
    m_directoryNames.clear();
    m_directoryRead = false;
    m_roundRunning = false;
    m_priorityPending = false;
    m_callCursor = 0;
    for (auto& list : m_messages)
        list.clear();
    m_messagesById.clear();
    m_inputMessagesById.clear();
    m_tasks.clear();
}

void CConnectionManager::loadAbonents()
{
    ORMIX_TRACE;
    Global::debug(Source, QStringLiteral("Загрузка нового списка абонентов"), Global::TransportAbonentsCategory);
    m_roundRunning = false;
    m_priorityPending = false;
    m_callCursor = 0;

    CAbonentsModel model;
    const QString error = model.loadAbonents(Global::abonentsFilePath());
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("Ошибка загрузки списка абонентов. %1").arg(error), 0);
        m_owner->createWarningTask(QStringLiteral("Транспорт: Ошибка загрузки таблицы абонентов транспортом"),
                                   QStringLiteral("Транспорту не удалось загрузить таблицу абонентов. %1").arg(error));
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
        if (const CAbonentsStates::State* state = m_abonentsStates.state(item->filteredName)) {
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

void CConnectionManager::loadTasks()
{
    ORMIX_TRACE;
    for (int level = 0; level < m_owner->secrecyLevelsCount(); ++level) {
        const QDir dir = Global::tasksToTransportDir(level);
        const QStringList names = dir.entryList({ QStringLiteral("*.task") }, QDir::Files, QDir::Name);
        for (const QString& name : names)
            loadTask(dir.absoluteFilePath(name));
    }
}

CConnectionManager::TransmitTaskPtr CConnectionManager::makeTask(const QSharedPointer<CTask>& task, const QString& path) const
{
    TransmitTaskPtr unit(new TransmitTask);
    unit->size = task->toByteArray().size();
    unit->task = task;
    unit->taskFilePath = path;
    unit->dateTime = fileTimeUtc(path);
    unit->calcPriority();
    return unit;
}

void CConnectionManager::queueTask(Abonent& abonent, const TransmitTaskPtr& unit)
{
    enqueue(abonent, unit);
    m_tasks.insert(unit);
    Global::debug(Source, QStringLiteral("Создана задача %1, %2").arg(unit->task->type()).arg(unit->taskFilePath),
                  Global::TransportDataLifetimeCategory);
}

void CConnectionManager::loadTask(const QString& path)
{
    ORMIX_TRACE;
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
bool CConnectionManager::dropUnknownReceivers(CTaskOutputMessageDeleted& task, const QString& path)
{
    if (!m_directoryRead)
        return true;
    const QStringList receivers = task.receivers;
    for (const QString& receiver : receivers) {
        if (m_directoryNames.contains(Global::filteredName(receiver)))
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

void CConnectionManager::loadMessages()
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

void CConnectionManager::loadMessagesFromDir(const QDir& dir, MessageDirType dirType)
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
void CConnectionManager::removeUnfinishedCopies(const QDir& dir)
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

// A folder is placed by renaming it over an empty one that reserved its name; a kill in
// between leaves that one empty for good. rmdir removes nothing that holds anything.
bool CConnectionManager::removeUnfilledReservation(const QDir& dir, const QString& name)
{
    if (!QDir(dir).rmdir(name))
        return false;
    Global::debug(Source, QStringLiteral("Удален пустой каталог прерванного размещения сообщения %1").arg(dir.absoluteFilePath(name)), 0);
    return true;
}

// A reception killed before its record was whole leaves a folder with at most the
// record's unfinished ".new": nothing of it was confirmed to the peer, who offers the
// message again, so the folder only stands in the way.
bool CConnectionManager::removeUnstartedReception(const QDir& dir)
{
    const QStringList entries = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    const QString unfinished = MessageInfoFileName + QStringLiteral(".new");
    if (entries.size() > 1 || (entries.size() == 1 && entries.first() != unfinished))
        return false;
    const QString path = dir.absolutePath();
    if (!QDir(path).removeRecursively()) {
        Global::debug(Source, QStringLiteral("Не удалось удалить каталог прерванного приема %1").arg(path), 0);
        return true;
    }
    Global::debug(Source, QStringLiteral("Удален каталог прерванного приема %1: запись сообщения не была получена полностью").arg(path), 0);
    return true;
}

CConnectionManager::TransmitMessagePtr CConnectionManager::loadMessage(const QDir& dir, MessageDirType dirType)
{
    ORMIX_TRACE;
    const QString path = dir.absolutePath();
    TransmitMessagePtr unit(new TransmitMessage(dirType));
    QString error = unit->message.load(dir);
    if (!error.isEmpty()) {
        unit->message.messageId.clear();
        Global::debug(Source, QStringLiteral("Не удалось загрузить сообщение из каталога %1. %2").arg(path, error), 0);
        return {};
    }
    const QString id = unit->message.messageId;
    QHash<QString, TransmitMessagePtr>& index = dirType == MessageDirInput ? m_inputMessagesById : m_messagesById;
    if (index.contains(id)) {
        unit->message.messageId.clear();
        Global::debug(Source, QStringLiteral("Не удалось загрузить сообщение из каталога %1. Идентификатор данного сообщения дублируется %2.")
                                  .arg(path, id),
                      0);
        return {};
    }
    if (dirType == MessageDirOutput || dirType == MessageDirTransit) {
        error = loadTransmitInfo(*unit, dir);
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
QString CConnectionManager::loadTransmitInfo(TransmitMessage& unit, const QDir& dir)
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

void CConnectionManager::checkMessageAttaches(TransmitMessage& unit)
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

void CConnectionManager::forcePause(TransmitMessage& unit, const QString& text)
{
    unit.transmitInfo.paused = true;
    const QString error = unit.transmitInfo.save(unit.message.dir());
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("Не удалось сохранить transmit.info для сообщения %1 (id: %2) при постановке на паузу. %3")
                                  .arg(unit.message.dir().absolutePath(), unit.message.messageId, error),
                      0);
        return;
    }
    emit _CTransportIpcProxy::instance()->updateMessage(unit.message.messageId, unit.dirType == MessageDirTransit);
    m_owner->createWarningTask(QStringLiteral("Сообщение принудительно поставлено на паузу"), text);
}

CConnectionManager::Abonent* CConnectionManager::abonentFor(const QString& filteredReceiver) const
{
    if (Abonent* direct = m_abonentsByName.value(filteredReceiver))
        return direct;
    const auto transit = m_transitNodes.constFind(filteredReceiver);
    return transit == m_transitNodes.constEnd() ? nullptr : m_abonentsByName.value(*transit);
}

bool CConnectionManager::isTransitLoop(const TransmitMessage& unit, const Abonent& abonent) const
{
    return unit.transmitInfo.transitFilteredReceivers.contains(abonent.filteredName)
        || abonent.filteredName == unit.message.senderFilteredName;
}

void CConnectionManager::applyTransitLoopRule(const TransmitMessagePtr& unit, const Abonent& abonent, const QString& receiverName)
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

bool CConnectionManager::assignMessage(const TransmitMessagePtr& unit)
{
    ORMIX_TRACE;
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

void CConnectionManager::forgetMessage(const TransmitMessagePtr& unit)
{
    const QString& id = unit->message.messageId;
    m_messages[unit->dirType].remove(id);
    (unit->dirType == MessageDirInput ? m_inputMessagesById : m_messagesById).remove(id);
}

void CConnectionManager::removeIncompleteMessage(const TransmitMessagePtr& unit)
{
    forgetMessage(unit);
}

// A unit goes into the ready part in queue order, or into the paused part. While loading,
// units are only appended; init sorts each queue once.
void CConnectionManager::enqueue(Abonent& abonent, const TransmitDataPtr& unit)
{
    abonent.queued.insert(unit.data());
    if (unit->isPaused()) {
        abonent.paused.append(unit);
        return;
    }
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
bool CConnectionManager::dequeue(Abonent& abonent, const TransmitData* unit)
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
void CConnectionManager::requeue(Abonent& abonent, const TransmitDataPtr& unit)
{
    if (dequeue(abonent, unit.data()))
        enqueue(abonent, unit);
    abonent.updateTransmitDataMaxPriority();
}

QList<CConnectionManager::Abonent*> CConnectionManager::abonentsHolding(const TransmitData* unit) const
{
    QList<Abonent*> holders;
    for (Abonent* abonent : m_abonents) {
        if (abonent->holds(unit))
            holders.append(abonent);
    }
    return holders;
}

// Re-sorting belongs to the main thread; a protocol thread queues it there.
void CConnectionManager::requestPriorities()
{
    if (QThread::currentThread() == thread()) {
        calcAbonentsPriority();
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            CDaemonLocker lock(m_owner->mutex());
            calcAbonentsPriority();
        },
        Qt::QueuedConnection);
}
