/*
 * Keeps, for each abonent, a queue of units to send (messages and tasks), along with indexes of
 * messages by id and direction, the task set, transit routes and channel settings, all guarded by
 * the owner's mutex. Units enter through enqueue, which puts a ready unit into the abonent's data
 * list in queue order and a paused one into its paused list; they leave through dequeue, and
 * requeue moves a unit after its priority or pause flag changed. While m_loading is set, callers
 * on the constructing thread may skip the mutex and enqueue only appends; sortQueues then orders
 * each queue once. Protocol threads take the first ready unit with dataForAbonent, ask
 * needAbortDataTransmittion whether a better one arrived, and report delivery through
 * dataTransmitted. Client notices reach messageDeleted and transmitInfoChanged, which drop or
 * reread the message under the lock and tell clients through the IPC proxy.
 */
#include "cabonentqueues.h"

#include "_ctransportipcproxy.h"
#include "cabstractmanagerowner.h"
#include "cloglevelscope.h"
#include "ccallsettings.h"
#include "cdaemonlocker.h"
#include "cqueueloader.h"
#include "cmessagestatusmodel.h"
#include "ctask.h"
#include "ctaskmessagestatus.h"
#include "ctaskoutputmessagedeleted.h"
#include "global.h"
#include "globalfiledescriptors.h"
#include "readaccess.h"

#include <QThread>
#include <QVector>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Tag passed to every Global::debug call in this file.
const QString Source = QStringLiteral("CConnectionManager");

// Queue order: higher priority first, then the earlier unit.
bool queuedBefore(const CAbonentQueues::TransmitDataPtr& a, const CAbonentQueues::TransmitDataPtr& b)
{
    // Used by both stable_sort and upper_bound, so two units equal in priority and dateTime keep
    // the order they came in: with priorities 5 and 3 the 5 goes first; with equal priorities the
    // earlier dateTime goes first.
    if (a->priority != b->priority)
        return a->priority > b->priority;
    return a->dateTime < b->dateTime;
}

} // namespace

// dataType is fixed here, and every static_cast to TransmitMessage or TransmitTask in this file
// picks the subclass by it alone.
CAbonentQueues::TransmitData::TransmitData(int dataType)
    : dataType(dataType)
{
}

CAbonentQueues::TransmitData::~TransmitData() = default;

// A task is never paused; a message is paused only through its transmitInfo flag.
bool CAbonentQueues::TransmitData::isPaused() const
{
    return dataType == Message && static_cast<const TransmitMessage*>(this)->transmitInfo.paused;
}

// A task takes its level from where its file lies, a message from its own tree level; this level
// picks the log scope and the clients told of changes.
int CAbonentQueues::TransmitData::level() const
{
    if (dataType == Task)
        return Global::levelOfPath(static_cast<const TransmitTask*>(this)->taskFilePath);
    return static_cast<const TransmitMessage*>(this)->message.treeLevel();
}

CAbonentQueues::TransmitMessage::TransmitMessage(MessageDirType dirType)
    : TransmitData(Message)
    , dirType(dirType)
{
}

// A unit that never got a message id ends without a log line.
CAbonentQueues::TransmitMessage::~TransmitMessage()
{
    if (message.messageId.isEmpty())
        return;
    const CLogLevelScope scope(level());
    Global::debug(Source, QStringLiteral("Удалено сообщение %1, %2").arg(message.messageId, message.dir().absolutePath()),
                  Global::TransportDataLifetimeCategory);
}

CAbonentQueues::TransmitTask::TransmitTask()
    : TransmitData(Task)
{
}

// Logs only when a task was attached and the lifetime setting is on, and always within the unit's
// own level scope.
CAbonentQueues::TransmitTask::~TransmitTask()
{
    const CLogLevelScope scope(level());
    if (task && CSettings().debugTransportDataLifetime())
        Global::debug(Source, QStringLiteral("Удалена задача %1, %2").arg(task->type()).arg(taskFilePath),
                      Global::TransportDataLifetimeCategory);
}

// Tasks get c.high + c.small + 1000, paused messages 0, and other messages a bonus of c.small when
// their size is below c.smallSize plus the weight of their own priority. With small 10 and a
// weight of 20, a message under smallSize gets 30 and a larger one 20. The result only moves a
// unit once it is queued again, since queue order is fixed at insertion.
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

// Recomputed from the ready part alone, since a maximum cannot be lowered step by step after a
// removal. It uses each message's own priority, not the computed one; a MessageStatus task counts
// as 1 and other tasks as 0, the same rule enqueue applies as it adds.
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

// data is in queue order, so the first match is the best unit the caller may send. Tasks are
// skipped by file path, messages by id, and paused or deleted messages are passed over; an empty
// pointer means nothing is ready.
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

// m_thread is the constructing thread: clear, sortAbonents and the loading path of assertHeld
// accept only it.
CAbonentQueues::CAbonentQueues(CAbstractManagerOwner* owner, std::function<void()> prioritiesWanted)
    : m_owner(owner)
    , m_prioritiesWanted(std::move(prioritiesWanted))
    , m_loader(std::make_unique<CQueueLoader>(owner, *this))
    , m_thread(QThread::currentThread())
{
}

// clear asserts the constructing thread, so the object must also end there.
CAbonentQueues::~CAbonentQueues()
{
    clear();
}

// Kept where a leak checker still reaches them; the kernel takes the memory back at once.
void CAbonentQueues::leaveMessagesToTheEnd()
{
    // Allocated once and never freed; each call appends more. Moving the hashes out leaves the
    // members empty, so the units they hold keep a reference and their destructors never run, even
    // after clear deletes the abonents.
    static auto* const left = new QVector<QHash<QString, TransmitMessagePtr>>;
    for (auto& list : m_messages)
        left->append(std::exchange(list, {}));
    left->append(std::exchange(m_messagesById, {}));
    left->append(std::exchange(m_inputMessagesById, {}));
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

// The loader's input stops, and indexing is marked off, before the containers it fills are
// emptied. m_abonents owns the Abonent objects; m_abonentsByName holds the same pointers and is
// only cleared. Resetting m_directoryRead makes knowsAbonent accept every name again.
void CAbonentQueues::clear()
{
    Q_ASSERT(onOwnThread());
    m_loader->stopInput();
    m_indexingInput = false;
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
    m_setAside.clear();
}

// One sort per queue: sorting at every insertion would cost O(n² log n) at start-up.
void CAbonentQueues::sortQueues()
{
    for (Abonent* abonent : qAsConst(m_abonents)) {
        // stable_sort leaves units equal under queuedBefore in load order, where upper_bound would
        // have put them one at a time.
        std::stable_sort(abonent->data.begin(), abonent->data.end(), queuedBefore);
        abonent->updateTransmitDataMaxPriority();
    }
}

const QList<CAbonentQueues::Abonent*>& CAbonentQueues::abonents() const
{
    // The protocol threads reach the list under the mutex; the constructing thread may read
    // without it.
    Q_ASSERT(onOwnThread() || CDaemonLocker::isHeld(m_owner->mutex()));
    return m_abonents;
}

CAbonentQueues::Abonent* CAbonentQueues::abonent(const QString& filteredName) const
{
    Q_ASSERT(onOwnThread() || CDaemonLocker::isHeld(m_owner->mutex()));
    // Null for a name that is not a working abonent.
    return m_abonentsByName.value(filteredName);
}

void CAbonentQueues::sortAbonents(const std::function<bool(const Abonent*, const Abonent*)>& before)
{
    Q_ASSERT(onOwnThread());
    // Only the list order changes; lookups by name are unaffected.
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

// An empty string when the receiver is not reached through a transit node.
QString CAbonentQueues::transitNode(const QString& filteredReceiver) const
{
    assertHeld();
    return m_transitNodes.value(filteredReceiver);
}

// Until the directory has been read every name counts as known; afterwards only the names listed
// in it.
bool CAbonentQueues::knowsAbonent(const QString& filteredName) const
{
    assertHeld();
    return !m_directoryRead || m_directoryNames.contains(filteredName);
}

// Each name is filtered before comparing; the own name always counts, and an empty list gives
// false.
bool CAbonentQueues::knowsAnyAbonent(const QStringList& names) const
{
    return std::any_of(names.cbegin(), names.cend(), [this](const QString& name) {
        const QString filtered = Global::filteredName(name);
        return filtered == m_ownFilteredName || knowsAbonent(filtered);
    });
}

// Takes the lock itself and copies the channel map. A missing channel gives false and leaves
// *settings as it was, which tells it apart from a channel with empty settings.
bool CAbonentQueues::channelSettings(const QString& filteredName, int channelType, QByteArray* settings) const
{
    CDaemonLocker lock(m_owner->mutex());
    const QHash<int, QByteArray> channels = m_channelSettings.value(filteredName);
    if (!channels.contains(channelType))
        return false;
    *settings = channels.value(channelType);
    return true;
}

// A copy taken under the lock; QHash gives the values in no fixed order.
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

// A task joins m_tasks as it is queued; takeBackSetAside and dataTransmitted go by that set.
void CAbonentQueues::queueTask(Abonent& abonent, const TransmitTaskPtr& unit)
{
    const CLogLevelScope scope(unit->level());
    enqueue(abonent, unit);
    m_tasks.insert(unit);
    Global::debug(Source, QStringLiteral("Создана задача %1, %2").arg(unit->task->type()).arg(unit->taskFilePath),
                  Global::TransportDataLifetimeCategory);
}

// Of the entry itself: a link or a pipe in its place is no attachment. A file the kernel
// does not let the relay's account read would never go.
QString CAbonentQueues::attachProblem(const COrmixMessage& message, const MessageAttach& attach)
{
    const QDir dir = message.dir();
    const QString name = QStringLiteral("files/%1").arg(attach.name);
    QByteArray fileName;
    const Platform::FolderHandle files = Global::openFolderOf(dir.filePath(name), &fileName);
    struct stat file {};
    if (!files.isOpen() || !files.stat(fileName, &file)) {
        // A folder on the way that the relay's account may not pass hides the file.
        const QString unreadable = errno == ENOENT ? QString() : ReadAccess::problem(dir.absolutePath(), { name });
        if (!unreadable.isEmpty())
            return ReadAccess::pauseText(dir.absolutePath(), message.messageId, unreadable);
        return QStringLiteral("У сообщения %1 (id: %2) отсутствует вложение %3. Сообщение ставится на паузу.")
            .arg(dir.absolutePath(), message.messageId, attach.name);
    }
    // Only a regular file of exactly the stored size passes; anything else is reported as damaged
    // or changed.
    if (!S_ISREG(file.st_mode) || file.st_size != attach.storedSize)
        return changedAttachText(message, attach.name);
    if (files.mayAccess(fileName, R_OK))
        return QString();
    const QString unreadable = ReadAccess::problem(dir.absolutePath(), { name });
    // When access is refused but ReadAccess finds no cause on the path, the result is empty and
    // the message is not paused.
    return unreadable.isEmpty() ? unreadable : ReadAccess::pauseText(dir.absolutePath(), message.messageId, unreadable);
}

QString CAbonentQueues::changedAttachText(const COrmixMessage& message, const QString& attachName)
{
    return QStringLiteral("У сообщения %1 (id: %2) повреждено или изменено вложение %3. Сообщение ставится на паузу.")
        .arg(message.dir().absolutePath(), message.messageId, attachName);
}

// A paused message is not checked again. The loop stops at the first attachment with a problem, so
// one pause and one warning task are made per call.
void CAbonentQueues::checkMessageAttaches(TransmitMessage& unit)
{
    if (unit.transmitInfo.paused)
        return;
    const CLogLevelScope scope(unit.level());
    for (const MessageAttach& attach : qAsConst(unit.message.attachments)) {
        const QString text = attachProblem(unit.message, attach);
        if (text.isEmpty())
            continue;
        Global::debug(Source, text, 0);
        m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning, text);
        forcePause(unit, text);
        return;
    }
}

// The flag is set in memory before saving; if the save fails it stays set in memory, but clients
// get no update and no warning task is made.
void CAbonentQueues::forcePause(TransmitMessage& unit, const QString& text)
{
    const CLogLevelScope scope(unit.level());
    unit.transmitInfo.paused = true;
    const QString error = unit.transmitInfo.save(unit.message.dir());
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("Не удалось сохранить transmit.info для сообщения %1 (id: %2) при постановке на паузу. %3")
                                  .arg(unit.message.dir().absolutePath(), unit.message.messageId, error),
                      0);
        return;
    }
    emit _CTransportIpcProxy::instance()->updateMessage(unit.message.messageId, unit.dirType == MessageDirTransit,
                                                        unit.level());
    m_owner->createWarningTask(QStringLiteral("Сообщение принудительно поставлено на паузу"), text, unit.level());
}

// A working abonent by that name is used directly; otherwise the receiver's transit node, if that
// is a working abonent. For receiver B routed via A, the result is A's queue; null when neither
// applies.
CAbonentQueues::Abonent* CAbonentQueues::abonentFor(const QString& filteredReceiver) const
{
    if (Abonent* direct = m_abonentsByName.value(filteredReceiver))
        return direct;
    const auto transit = m_transitNodes.constFind(filteredReceiver);
    return transit == m_transitNodes.constEnd() ? nullptr : m_abonentsByName.value(*transit);
}

// A loop: the abonent already relayed this message, as a recorded transit receiver, or is its
// sender.
bool CAbonentQueues::isTransitLoop(const TransmitMessage& unit, const Abonent& abonent) const
{
    return unit.transmitInfo.transitFilteredReceivers.contains(abonent.filteredName)
        || abonent.filteredName == unit.message.senderFilteredName;
}

// An already paused message is left as it is. After forcePause the unit reports paused, so requeue
// moves it into the paused part of every queue already holding it.
void CAbonentQueues::applyTransitLoopRule(const TransmitMessagePtr& unit, const Abonent& abonent, const QString& receiverName)
{
    if (unit->transmitInfo.paused || !isTransitLoop(*unit, abonent))
        return;
    const CLogLevelScope scope(unit->level());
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

// Output and transit messages go only to receivers whose record says NotTransmitted; other
// directions go to every receiver. Returns true when any receiver has an abonent, even one already
// holding the unit: receivers B and C both via transit A enqueue once into A, and the second just
// sets queued.
bool CAbonentQueues::assignMessage(const TransmitMessagePtr& unit)
{
    ORMIX_TRACE;
    assertHeld();
    const CLogLevelScope scope(unit->level());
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
        // Run before enqueue, so a looping message goes straight into the paused part.
        applyTransitLoopRule(unit, *abonent, receiver.name);
        enqueue(*abonent, unit);
    }
    return queued;
}

// A relayed message waits for a receiver it cannot reach until the directory changes;
// the operator must hear of it, not find it in "transit/" one day.
void CAbonentQueues::warnUnreachableTransit(const TransmitMessage& unit, const MessageAbonent& receiver)
{
    // Tells apart a receiver listed in the directory but not working from one not listed at all.
    const CLogLevelScope scope(unit.level());
    const QString reason = knowsAbonent(receiver.filteredName) ? QStringLiteral("он не является рабочим")
                                                                 : QStringLiteral("его нет в списке абонентов");
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning,
                          QStringLiteral("Транзитное сообщение %1 (id: %2) не может быть передано получателю '%3': %4. "
                                         "Сообщение ждет в каталоге транзитных.")
                              .arg(unit.message.dir().absolutePath(), unit.message.messageId, receiver.name, reason));
}

// Removes the message from its direction's hash and from the id index only, not from any queue.
// Input messages have an index of their own, so the same id in input and output does not clash.
void CAbonentQueues::forgetMessage(const TransmitMessagePtr& unit)
{
    const QString& id = unit->message.messageId;
    m_messages[unit->dirType].remove(id);
    (unit->dirType == MessageDirInput ? m_inputMessagesById : m_messagesById).remove(id);
}

// Only the indexes change; the message stays in any queue holding it.
void CAbonentQueues::removeIncompleteMessage(const TransmitMessagePtr& unit)
{
    assertHeld();
    forgetMessage(unit);
}

// A unit goes into the ready part in queue order, or into the paused part. While loading,
// units are only appended; init sorts each queue once.
void CAbonentQueues::enqueue(Abonent& abonent, const TransmitDataPtr& unit)
{
    // queued records the unit whichever part it goes to; a paused unit changes neither
    // m_workGeneration, dataSize nor maxPriority.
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
        // upper_bound places the unit after every unit equal to it, so equal units leave first in,
        // first out.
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
    // The membership set answers first, so a unit not held costs no search.
    if (!abonent.queued.remove(unit))
        return false;
    auto same = [unit](const TransmitDataPtr& queued) { return queued.data() == unit; };
    const auto ready = std::find_if(abonent.data.begin(), abonent.data.end(), same);
    if (ready != abonent.data.end()) {
        // dataSize shrinks only when the unit was in the ready part, matching enqueue, which adds
        // it only there. maxPriority is left to the caller.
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
    // enqueue reads the current pause flag and priority, so calcPriority must run before requeue
    // for a new place. A unit not held is not added, but maxPriority is still recomputed.
    if (dequeue(abonent, unit.data()))
        enqueue(abonent, unit);
    abonent.updateTransmitDataMaxPriority();
}

QList<CAbonentQueues::Abonent*> CAbonentQueues::abonentsHolding(const TransmitData* unit) const
{
    // A separate list, so callers may dequeue from each holder while walking it.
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
    // An empty pointer for an unknown abonent or an empty queue.
    return abonent ? abonent->firstReady(skipped) : TransmitDataPtr();
}

// What is left is weighed when the end is handled: a message queued meanwhile is left
// work too.
void CAbonentQueues::noteWorkLeftAtIdleEnd(const QString& filteredName, const QStringList& refused)
{
    CDaemonLocker lock(m_owner->mutex());
    Abonent* abonent = m_abonentsByName.value(filteredName);
    if (!abonent)
        return;
    // Only recorded here, under the lock, for the code that later handles the idle end.
    abonent->endedIdle = true;
    abonent->refusedAtIdleEnd = refused;
}

void CAbonentQueues::noteKeyRefused(const QString& filteredName, const QString& why)
{
    CDaemonLocker lock(m_owner->mutex());
    // A name that is not a working abonent is ignored.
    if (Abonent* abonent = m_abonentsByName.value(filteredName))
        abonent->keyRefused = why;
}

// Only a message the connection may offer now overtakes: one it skips, or one the peer
// takes elsewhere, would stop the current one at every recheck and never go itself.
bool CAbonentQueues::needAbortDataTransmittion(const QString& filteredName, const TransmitMessagePtr& current,
                                               const QStringList& skipped)
{
    CDaemonLocker lock(m_owner->mutex());
    const Abonent* abonent = m_abonentsByName.value(filteredName);
    if (!abonent || !current)
        return false;
    // The ready part in queue order: tasks, paused and deleted messages and skipped ids are passed
    // over, and the first remaining message decides. It aborts only when it is another unit with
    // another id; if the current one is that message, or nothing remains, the answer is false, and
    // a task never aborts a message.
    for (const TransmitDataPtr& unit : abonent->data) {
        if (unit->dataType != TransmitData::Message || unit->isPaused())
            continue;
        const auto& first = static_cast<const TransmitMessage&>(*unit);
        if (first.deleted || skipped.contains(first.message.messageId))
            continue;
        return unit != current && first.message.messageId != current->message.messageId;
    }
    return false;
}

// The receivers this abonent still serves for the message: itself, when it is working and waits,
// and those routed through it. With abonent A and waiting receivers A and B, where B goes via A,
// the result is both.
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

// The unit leaves this abonent's queue and is remembered with its name; takeBackSetAside offers it
// again.
void CAbonentQueues::setAside(const QString& filteredName, const TransmitDataPtr& unit)
{
    assertHeld();
    Abonent* abonent = m_abonentsByName.value(filteredName);
    if (!abonent || !unit)
        return;
    dequeue(*abonent, unit.data());
    abonent->updateTransmitDataMaxPriority();
    m_setAside.append({ filteredName, unit });
}

// A task delivered or dropped meanwhile has left the tasks and stays out.
void CAbonentQueues::takeBackSetAside()
{
    assertHeld();
    // A pair is skipped when its abonent is gone, already holds the unit, or the unit is no longer
    // in m_tasks; the list is emptied either way.
    for (const auto& entry : qAsConst(m_setAside)) {
        Abonent* abonent = m_abonentsByName.value(entry.first);
        const TransmitDataPtr& unit = entry.second;
        if (!abonent || abonent->holds(unit.data()) || !m_tasks.contains(unit.staticCast<TransmitTask>()))
            continue;
        Global::debug(Source, QStringLiteral("Отложенная задача '%1' снова предлагается абоненту '%2'")
                                  .arg(unit.staticCast<TransmitTask>()->taskFilePath, entry.first),
                      Global::TransportTasksCategory);
        enqueue(*abonent, unit);
        abonent->updateTransmitDataMaxPriority();
    }
    m_setAside.clear();
}

// The unit leaves only this abonent's queue. A task file is deleted or rewritten, and the task
// leaves m_tasks; a message is checked for full transit delivery. An unknown abonent or empty unit
// does nothing.
void CAbonentQueues::dataTransmitted(const QString& filteredName, const TransmitDataPtr& unit)
{
    ORMIX_TRACE;
    assertHeld();
    Abonent* abonent = m_abonentsByName.value(filteredName);
    if (!abonent || !unit)
        return;
    const CLogLevelScope scope(unit->level());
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
            // With no receiver left the file is deleted; otherwise it is saved again holding only
            // the rest.
            if (deletion.receivers.isEmpty()) {
                if (!Global::removeFile(task->taskFilePath))
                    Global::debug(Source, QStringLiteral("Не удалось удалить файл переданной задачи '%1' типа %2").arg(task->taskFilePath).arg(2), 0);
            } else {
                const QString error = deletion.save(task->taskFilePath, true, Global::NameFlushed);
                if (!error.isEmpty())
                    Global::debug(Source, QStringLiteral("Не удалось изменить файл задачи '%1' типа %2. %3").arg(task->taskFilePath).arg(2).arg(error), 0);
            }
        } else if (!Global::removeFile(task->taskFilePath)) {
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
    // Only a transit message still in the index: once forgotten, a second delivery report does
    // nothing here.
    if (message->dirType != MessageDirTransit || !m_messagesById.contains(message->message.messageId))
        return;
    const CLogLevelScope scope(message->level());
    // Any receiver still NotTransmitted keeps the message.
    for (const CTransmitInfo::Info* info : message->transmitInfo.infos()) {
        if (info->state == CTransmitInfo::Info::NotTransmitted)
            return;
    }
    for (Abonent* holder : abonentsHolding(message.data())) {
        dequeue(*holder, message.data());
        holder->updateTransmitDataMaxPriority();
    }
    forgetMessage(message);
    const QDir dir = message->message.dir();
    Global::debug(Source, QStringLiteral("Транзитное сообщение передано всем адресатам. Сообщение %1 (id: %2) удаляется.")
                              .arg(dir.absolutePath(), message->message.messageId),
                  0);
    // A directory that fails to go is only logged; the message is already out of every queue and
    // index.
    if (!Global::removeTree(dir.absolutePath()))
        Global::debug(Source, QStringLiteral("Не удалось удалить каталог %1").arg(dir.absolutePath()), 0);
    emit _CTransportIpcProxy::instance()->updateMessage(message->message.messageId, true, message->level());
}

// Both the unknown and the level-hidden case log the same line. An out-of-range type falls back to
// the output name, only for that line.
void CAbonentQueues::messageDeleted(int messageDirType, const QString& messageId, int levels)
{
    ORMIX_TRACE;
    CDaemonLocker lock(m_owner->mutex());
    const TransmitMessagePtr message = heldMessage(messageDirType, messageId, levels);
    if (!message) {
        const MessageDirType type = messageDirType >= MessageDirIncomplete && messageDirType <= MessageDirTransit
                                        ? MessageDirType(messageDirType)
                                        : MessageDirOutput;
        Global::debug(Source, QStringLiteral("Получено уведомление об удалении несуществующего %1 сообщения с id '%2'")
                                  .arg(messageDirTypeName(type, 1, false, 0), messageId),
                      0);
        return;
    }
    const CLogLevelScope scope(message->level());
    // Out of the queues first, then the flag: a protocol thread still holding the pointer sees it,
    // and firstReady and needAbortDataTransmittion pass it over.
    dropMessage(message);
    // Whichever protocol holds it, sending or receiving, lets it go.
    message->deleted = true;
    // The level's watching clients tell the deletion as they tell any change.
    emit _CTransportIpcProxy::instance()->updateMessage(messageId, message->dirType == MessageDirTransit, message->level());
}

// The input index is used only for input; every other type looks in m_messagesById, which holds
// output and transit. A message of a level outside levels reads as absent.
CAbonentQueues::TransmitMessagePtr CAbonentQueues::heldMessage(int messageDirType, const QString& messageId, int levels) const
{
    const TransmitMessagePtr message =
        messageDirType == MessageDirInput ? m_inputMessagesById.value(messageId) : m_messagesById.value(messageId);
    return message && Global::hasLevel(levels, message->level()) ? message : TransmitMessagePtr();
}

// A client's notice names a message by the client's word: one of a level its account may
// not write is one this daemon does not hold, with the same line in the client's log and
// none in that level's, so that whether it exists is no answer the client can get.
// The operator's program then learns that the change is in force (for a pause, or that
// it was taken back).
void CAbonentQueues::clientTransmitInfoChanged(const QString& messageId, int clientLevels)
{
    // The log scope is the client's; transmitInfoChanged takes the lock itself, so the update for
    // the operator is sent under a second hold, once the record is reread.
    const CLogLevelScope asker(Global::highestLevel(clientLevels));
    transmitInfoChanged(messageId, clientLevels);
    CDaemonLocker lock(m_owner->mutex());
    const TransmitMessagePtr message = heldMessage(MessageDirOutput, messageId, clientLevels);
    if (message)
        emit _CTransportIpcProxy::instance()->updateMessage(messageId, message->dirType == MessageDirTransit, message->level());
}

void CAbonentQueues::clientMessageDeleted(int messageDirType, const QString& messageId, int clientLevels)
{
    // The not-found line lands in the client's level scope.
    const CLogLevelScope asker(Global::highestLevel(clientLevels));
    messageDeleted(messageDirType, messageId, clientLevels);
}

// Out of every queue and index.
void CAbonentQueues::dropMessage(const TransmitMessagePtr& message)
{
    // m_prioritiesWanted runs with the mutex still held.
    assertHeld();
    for (Abonent* holder : abonentsHolding(message.data())) {
        dequeue(*holder, message.data());
        holder->updateTransmitDataMaxPriority();
    }
    m_prioritiesWanted();
    forgetMessage(message);
}

void CAbonentQueues::transmitInfoChanged(const QString& messageId, int levels)
{
    ORMIX_TRACE;
    CDaemonLocker lock(m_owner->mutex());
    // Only m_messagesById is searched, so an input message is never reread here.
    const TransmitMessagePtr message = heldMessage(MessageDirOutput, messageId, levels);
    if (!message) {
        Global::debug(Source, QStringLiteral("Получен сигнал обновления информации о передаче сообщения с id %1, но такое сообщение не было найдено")
                                  .arg(messageId),
                      0);
        return;
    }
    const CLogLevelScope scope(message->level());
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
    // A record naming another message pauses it; the save is tried, and clients are told whatever
    // the outcome.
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
                                                            message->level());
    }
    // A pause that can no longer stop the message is undone on disk, and the operator is told why.
    if (message->transmitInfo.paused && pauseTooLate(*message))
        takePauseBack(*message);
    // The attachment check may pause it again, and calcPriority then sees the final flag; requeue
    // relies on that priority.
    checkMessageAttaches(*message);
    message->calcPriority();

    if (message->dirType == MessageDirTransit) {
        // Only receivers still waiting are checked for a loop, against the abonent that would
        // serve them now.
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
    // Called with the mutex still held, after every queue is in order.
    m_prioritiesWanted();
}

// Every receiver still to be served has the whole message, or its last part on the line.
bool CAbonentQueues::pauseTooLate(const TransmitMessage& message) const
{
    // True only if at least one receiver waits and every waiting one is in wholeOnLine. With R1
    // transmitted and R2 waiting and in wholeOnLine the answer is true; with nobody waiting it is
    // false.
    bool served = false;
    for (const CTransmitInfo::Info* info : message.transmitInfo.infos()) {
        if (info->state != CTransmitInfo::Info::NotTransmitted)
            continue;
        if (!message.wholeOnLine.contains(info->receiver))
            return false;
        served = true;
    }
    return served;
}

// The pause cannot hold: the record says so, for the operator's program to read.
void CAbonentQueues::takePauseBack(TransmitMessage& message)
{
    // The flag is cleared before saving, since save writes what is in memory.
    const QDir dir = message.message.dir();
    message.transmitInfo.paused = false;
    const QString error = message.transmitInfo.save(dir);
    // The record on disk is what the operator reads: while it says paused, so it is.
    if (!error.isEmpty())
        message.transmitInfo.paused = true;
    // One line either way goes to the debug log and the work log.
    const QString text = error.isEmpty()
        ? QStringLiteral("Пауза сообщения %1 (id: %2) пришла слишком поздно: сообщение уже у получателя целиком или передается его последняя часть.")
              .arg(dir.absolutePath(), message.message.messageId)
        : QStringLiteral("Не удалось снять паузу сообщения %1 (id: %2), пришедшую слишком поздно. %3")
              .arg(dir.absolutePath(), message.message.messageId, error);
    Global::debug(Source, text, 0);
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogPlain, text);
}
