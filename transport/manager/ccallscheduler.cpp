/*
 * Decides which abonent to call next, over which channel and when, and keeps the abonents' stored
 * last query and answer. calcAbonentsPriority scores and sorts the abonents. connectTick, driven
 * by m_connectTimer, walks that sorted list with m_callCursor and places at most one call per tick
 * through tryCall. The host then reports connected, notConnected or disconnected, which update the
 * abonent and channel states and retry delays, then re-sort the list. A re-sort asked for while a
 * round runs waits in m_priorityPending until endRound. loadStates must run before start because
 * it sets m_host, which the tick and every event use.
 */
#include "ccallscheduler.h"

#include "_ctransportipcproxy.h"
#include "cabonentkeys.h"
#include "cabstractchannelshost.h"
#include "cabstractmanagerowner.h"
#include "ccallsettings.h"
#include "cdaemonlocker.h"
#include "cthreadpeerscope.h"
#include "global.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <utility>

namespace {

// The source tag passed to every Global::debug call in this file.
const QString Source = QStringLiteral("CConnectionManager");


// 1 .. bound-1 seconds (1 when the bound leaves no room).
int randomDelay(int bound)
{
    // bounded(bound) yields 0..bound-1, and a 0 becomes 1, so 1 is twice as likely as any other
    // value: bound 10 gives 1 with chance 2/10 and 2..9 with 1/10 each.
    const int r = bound > 0 ? int(QRandomGenerator::global()->bounded(bound)) : 0;
    return r <= 0 ? 1 : r;
}

qint64 secondsSince(const QDateTime& time, const QDateTime& now)
{
    // Positive when time lies before now; Qt gives 0 when either date is invalid.
    return time.secsTo(now);
}

QString logTime(const QDateTime& time)
{
    // An invalid time (never queried or answered) shows as an empty field in the priority log.
    return time.isValid() ? time.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz")) : QString();
}

// Abonent order: higher priority, then the one called longest ago, never called first,
// then by name.
bool abonentBefore(const CCallScheduler::Abonent* a, const CCallScheduler::Abonent* b)
{
    if (a->priority != b->priority)
        return a->priority > b->priority;
    const bool aCalled = a->lastQuery.isValid();
    const bool bCalled = b->lastQuery.isValid();
    // Both called: the older query wins, so an abonent last queried at 10:00 goes before one
    // queried at 10:05.
    if (aCalled && bCalled)
        return a->lastQuery < b->lastQuery;
    // Exactly one was called: the one never called comes first.
    if (aCalled != bCalled)
        return !aCalled;
    // The name tie-break keeps the order fixed between sorts of equal abonents.
    return a->name < b->name;
}

// Returns the index of the first channel of that type in the abonent's list; a lower index means a
// preferred channel in resolveDuplicateConnection, and -1 means the abonent has no such channel.
int channelPosition(const CCallScheduler::Abonent& abonent, int type)
{
    for (int i = 0; i < abonent.channels.size(); ++i) {
        if (abonent.channels.at(i).type == type)
            return i;
    }
    return -1;
}

// The abonent's key as the relay reads it now, as a digest: only whether it changed
// counts. Keys that cannot be read have a digest of their own.
QByteArray keyDigest(const QString& filteredName)
{
    QHash<QString, QByteArray> keys;
    QString error;
    if (!CAbonentKeys::read(&keys, &error))
        return QByteArrayLiteral("unreadable");
    // Only this abonent's entry is hashed, so a change to another abonent's key leaves this digest
    // as it was.
    return QCryptographicHash::hash(keys.value(filteredName), QCryptographicHash::Sha256);
}

} // namespace

CCallScheduler::CCallScheduler(CAbstractManagerOwner* owner, CAbonentQueues& queues, QObject* parent)
    : QObject(parent)
    , m_owner(owner)
    , m_queues(queues)
{
    // Each timeout runs one connectTick; the interval is in milliseconds and is read from the
    // settings, 100 by default.
    m_connectTimer.setInterval(CSettings().intValue(QStringLiteral("Details/transportConnectionTickInterval"), 100, 50, 60000));
    connect(&m_connectTimer, &QTimer::timeout, this, &CCallScheduler::connectTick);
}

// The check costs nothing in a release build.
void CCallScheduler::assertMainThread() const
{
    // Q_ASSERT expands to nothing in release builds.
    Q_ASSERT(QThread::currentThread() == thread());
}

void CCallScheduler::loadStates()
{
    assertMainThread();
    // Every later tick and event dereferences m_host, so this call has to come before start.
    m_host = m_owner->channelsHost();
    const QString error = m_abonentsStates.loadData();
    // A failed load is only logged; the scheduler goes on with what it has.
    if (!error.isEmpty())
        Global::debug(Source, QStringLiteral("Ошибка загрузки онлайн состояния абонентов. %1").arg(error), 0);
}

void CCallScheduler::start()
{
    assertMainThread();
    m_connectTimer.start();
}

void CCallScheduler::stop()
{
    ORMIX_TRACE;
    assertMainThread();
    m_connectTimer.stop();
    // Drops the running round, so a later start begins again at the head of the list.
    clear();
    // A valid save timer means changes are still unsaved; it is invalidated first so
    // saveStatesWhenDue does not save again, then saveStates writes only if something changed.
    if (m_statesSaveTimer.isValid()) {
        m_statesSaveTimer.invalidate();
        saveStates();
    }
}

void CCallScheduler::clear()
{
    assertMainThread();
    // A deferred re-sort is dropped as well; the next calcAbonentsPriority call recomputes
    // everything anyway.
    m_roundRunning = false;
    m_priorityPending = false;
    m_callCursor = 0;
}

// Re-sorting belongs to the main thread; a protocol thread queues it there.
void CCallScheduler::requestPriorities()
{
    if (QThread::currentThread() == thread()) {
        // On the main thread the caller already holds the mutex, as the header requires, so the
        // work runs at once.
        calcAbonentsPriority();
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The queued lambda runs later, after the caller's lock is gone, so it takes the mutex
            // itself.
            CDaemonLocker lock(m_owner->mutex());
            calcAbonentsPriority();
        },
        Qt::QueuedConnection);
}

void CCallScheduler::calcAbonentsPriority()
{
    assertMainThread();
    // While a round runs, the list must keep its order, or m_callCursor would point at shifted
    // entries and skip or repeat abonents; endRound runs the deferred sort.
    if (m_roundRunning) {
        m_priorityPending = true;
        return;
    }
    const CCallSettings& c = CCallSettings::instance();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (Abonent* abonent : m_queues.abonents()) {
        abonent->priority = 0;
        // An abonent without data keeps priority 0, which tryCall treats as a call only to check
        // availability.
        if (abonent->data.isEmpty())
            continue;
        int priority = 0;
        // Answered within onlineActualTime and after the last query: the abonent counts as
        // available.
        if (abonent->lastAnswer.isValid() && secondsSince(abonent->lastAnswer, now) <= c.onlineActualTime
            && abonent->lastQuery < abonent->lastAnswer) {
            priority += c.available;
        } else if (abonent->lastQuery.isValid() && secondsSince(abonent->lastQuery, now) <= c.onlineActualTime
                   && (abonent->lastAnswer.isNull() || abonent->lastAnswer < abonent->lastQuery)) {
            // Queried within onlineActualTime but not answered since: the notAvailable term, -13
            // by default, applies.
            priority += c.notAvailable;
        }
        // The clamp keeps a penalty from eating the other terms: with notAvailable at -13 the sum
        // becomes 0, and small, the weight and 1 are then added as usual.
        priority = qMax(priority, 0);
        if (abonent->dataSize <= c.smallSize)
            priority += c.small;
        // The trailing +1 lifts an abonent with data above the zero kept by abonents without data,
        // provided the configured weights do not push the sum below that.
        abonent->priority = priority + c.priorityWeight(abonent->maxPriority) + 1;
    }
    m_queues.sortAbonents(abonentBefore);

    // The per-abonent listing is built only when Debug/transportAbonents is set.
    if (!CSettings().boolValue(QStringLiteral("Debug/transportAbonents"), false))
        return;
    QString text = QStringLiteral("Приоритет абонентов:");
    for (const Abonent* abonent : m_queues.abonents()) {
        text += QStringLiteral("\n  %1 - %2, last query %3, last answer %4, reconnect timeout %5 secs")
                    .arg(abonent->name, 50)
                    .arg(abonent->priority, 2)
                    .arg(logTime(abonent->lastQuery), logTime(abonent->lastAnswer))
                    .arg(abonent->reconnectTimeout, 3);
    }
    Global::debug(Source, text, Global::TransportAbonentsCategory, Global::NoEcho);
}

// One call at most per tick. A round walks the sorted list once, over as many ticks as
// it places calls; the list keeps its order while the round runs.
void CCallScheduler::connectTick()
{
    assertMainThread();
    // With an empty list the cursor stays at 0 and no round starts.
    if (m_queues.abonents().isEmpty())
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Cursor 0 is the start of a round; m_roundRunning freezes the order until endRound.
    if (m_callCursor == 0)
        m_roundRunning = true;
    // Abonents that tryCall passes over are walked in the same tick, so one tick may scan many
    // abonents but calls at most one.
    while (m_callCursor < m_queues.abonents().size()) {
        if (Global::isStopRequested())
            return;
        const bool called = tryCall(*m_queues.abonents().at(m_callCursor), now);
        // The cursor moves on whether or not the call was placed, so each abonent is tried once
        // per round.
        ++m_callCursor;
        if (!called)
            continue;
        // Many abonents are not dialled at the same instant.
        QThread::msleep(QRandomGenerator::global()->bounded(100));
        // After a call with abonents still left, the round stays open for the next tick; a call on
        // the last abonent falls through to endRound.
        if (m_callCursor < m_queues.abonents().size()) {
            saveStatesWhenDue();
            return;
        }
    }
    endRound();
    saveStatesWhenDue();
}

void CCallScheduler::endRound()
{
    m_callCursor = 0;
    m_roundRunning = false;
    if (!m_priorityPending)
        return;
    // The deferred sort needs the daemon mutex held, as calcAbonentsPriority expects.
    CDaemonLocker lock(m_owner->mutex());
    calcAbonentsPriority();
    m_priorityPending = false;
}

bool CCallScheduler::canCheckOnline(const Abonent& abonent) const
{
    // True when at least one enabled channel's type lets the host check whether the abonent is
    // online.
    return std::any_of(abonent.channels.begin(), abonent.channels.end(),
                       [this](const AbonentChannel& channel) { return channel.enabled && m_host->canCheckOnline(channel.type); });
}

// True when a call to the abonent was placed.
bool CCallScheduler::tryCall(Abonent& abonent, const QDateTime& now)
{
    // State 1 is set here once a call is placed and 2 by connected: a pending call is not doubled,
    // and a connected abonent without data is not called again.
    if (abonent.connectionState == 1 || (abonent.connectionState == 2 && abonent.priority == 0))
        return false;
    // An abonent that answered less than reconnectTimeout seconds ago waits.
    if (abonent.lastAnswer.isValid() && secondsSince(abonent.lastAnswer, now) < abonent.reconnectTimeout)
        return false;
    // An availability check waits idleCallInterval plus the abonent's delay since the last query;
    // with onlineActualTime 300 that is 240 + reconnectTimeout seconds.
    if (abonent.priority == 0) {
        if (abonent.lastQuery.isValid()
            && secondsSince(abonent.lastQuery, now) < CCallSettings::instance().idleCallInterval + abonent.reconnectTimeout)
            return false;
        if (!canCheckOnline(abonent))
            return false;
    }
    // Channels are tried in list order, which is their order of preference.
    for (AbonentChannel& channel : abonent.channels) {
        if (!m_host->hasServerThread(channel.type))
            continue;
        // Any busy channel (calling or connected) of a type with a server thread ends the attempt
        // for this abonent in this round.
        if (channel.state != 0)
            return false;
        if (!channel.enabled)
            continue;
        if (abonent.priority == 0 && !m_host->canCheckOnline(channel.type))
            continue;
        if (!m_host->isHardwareOn(channel.type))
            continue;
        // Unanswered: the channel was called and got no answer after that call.
        const bool unanswered = channel.lastCall.isValid() && (channel.lastAnswer.isNull() || channel.lastAnswer < channel.lastCall);
        // Abonent and channel delays add up, e.g. 7 + 30 gives a 37-second wait before this
        // channel is retried.
        const qint64 delay = qint64(abonent.reconnectTimeout) + channel.reconnectTimeout;
        if (m_host->hasFreeChannel(channel.type)) {
            // A data call skips a channel that is still inside its wait after an unanswered call
            // and tries the next one.
            if (abonent.priority > 0 && unanswered && secondsSince(channel.lastCall, now) < delay)
                continue;
            Global::debug(Source, QStringLiteral("Вызываем абонента '%1' по каналу '%2' для %3")
                                      .arg(abonent.name, m_host->channelName(channel.type),
                                           abonent.priority < 1 ? QStringLiteral("проверки доступности")
                                                                : QStringLiteral("передачи данных")),
                          Global::TransportConnectsCategory);
            // When the host refuses to dial, the next channel is tried.
            if (!m_host->connectToAbonent(abonent.name, channel.type, channel.settings))
                continue;
            // The abonent and channel are marked as calling, and the query time is stored for the
            // operator and the next priority pass.
            abonent.connectionState = 1;
            channel.state = 1;
            channel.lastCall = now;
            abonent.lastQuery = now;
            setStoredQuery(abonent, now);
            return true;
        }
        // With no free line, an availability check simply moves on to the next channel.
        if (abonent.priority <= 0)
            continue;
        // A data call whose preferred channel was never called waits for that channel's line
        // rather than falling back to a less preferred one.
        if (channel.lastCall.isNull())
            return false; // wait for this channel
        // This channel answered its last call, so the next channel is tried.
        if (!unanswered)
            continue;
        if (secondsSince(channel.lastCall, now) > delay)
            return false; // its retry is due here: wait for a free line
    }
    return false;
}

void CCallScheduler::startStatesSave()
{
    // Starts only when it is not running, so saveInterval counts from the first unsaved change.
    if (!m_statesSaveTimer.isValid())
        m_statesSaveTimer.start();
}

void CCallScheduler::setStoredQuery(const Abonent& abonent, const QDateTime& time)
{
    m_abonentsStates.setLastQuery(abonent.filteredName, time);
    // Marks the states for saveStates; m_statesChanged stays set until a save succeeds.
    m_statesChanged = true;
    startStatesSave();
}

void CCallScheduler::setStoredAnswer(const Abonent& abonent, const QDateTime& time)
{
    m_abonentsStates.setLastAnswer(abonent.filteredName, time);
    m_statesChanged = true;
    startStatesSave();
}

void CCallScheduler::announceStoredQuery(const Abonent& abonent)
{
    // Re-announces the stored last query so the operator's program refreshes it; an abonent
    // without a stored state gets no signal.
    if (const CAbonentsStates::State* state = m_abonentsStates.state(abonent.filteredName))
        emit _CTransportIpcProxy::instance()->abonentLastQueryChanged(abonent.filteredName, state->lastQuery);
}

void CCallScheduler::saveStatesWhenDue()
{
    const CCallSettings& c = CCallSettings::instance();
    // Nothing happens until saveInterval milliseconds have passed since the first unsaved change.
    if (!m_statesSaveTimer.isValid() || m_statesSaveTimer.elapsed() <= c.saveInterval)
        return;
    m_statesSaveTimer.invalidate();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const Abonent* abonent : m_queues.abonents()) {
        // Only connected abonents get refreshed.
        if (abonent->connectionState != 2)
            continue;
        // Keeps the save timer running while any abonent stays connected, so the refresh check
        // comes round again after saveInterval.
        startStatesSave();
        const CAbonentsStates::State* state = m_abonentsStates.state(abonent->filteredName);
        // A refresh is due when both the in-memory and the stored query are older than
        // refreshInterval, e.g. more than 150 s with onlineActualTime 300.
        if (secondsSince(abonent->lastQuery, now) <= c.refreshInterval || !state
            || secondsSince(state->lastQuery, now) <= c.refreshInterval)
            continue;
        // A long connection: the operator's program sees the abonent online.
        const QDateTime query = now.addSecs(-1);
        setStoredQuery(*abonent, query);
        setStoredAnswer(*abonent, now);
        emit _CTransportIpcProxy::instance()->abonentLastQueryChanged(abonent->filteredName, query);
        emit _CTransportIpcProxy::instance()->abonentLastAnswerChanged(abonent->filteredName, now);
    }
    saveStates();
}

// Written only when something in it changed; a failed save is tried at the next one.
void CCallScheduler::saveStates()
{
    // An unchanged state is not written.
    if (!m_statesChanged)
        return;
    const QString error = m_abonentsStates.saveData();
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("Ошибка сохранения онлайн состояния абонентов. %1").arg(error), 0);
        return;
    }
    // The flag is cleared only after a successful save, so a failed save is retried.
    m_statesChanged = false;
}

void CCallScheduler::connected(const QString& abonentName, int channelType, int connectionId)
{
    ORMIX_TRACE;
    assertMainThread();
    // An abonent that calls again and again must not make the log grow at its will.
    const CThreadPeerScope peer(Global::filteredName(abonentName));
    // A connection with an abonent not in the list is only logged.
    Abonent* abonent = m_queues.abonent(Global::filteredName(abonentName));
    const QString channelName = m_host->channelName(channelType);
    if (!abonent) {
        Global::debug(Source, QStringLiteral("Установлено соединение с абонентом '%1', которого нет в нашем списке абонентов, по каналу '%2'")
                                  .arg(abonentName, channelName),
                      Global::TransportConnectsCategory);
        return;
    }
    Global::debug(Source, QStringLiteral("Установлено соединение с абонентом '%1' по каналу '%2' (id соединения: %3)")
                              .arg(abonentName, channelName)
                              .arg(connectionId),
                  Global::TransportConnectsCategory);
    const int previousState = abonent->connectionState;
    // Counts the abonent's open connections; disconnected lowers it for each one that ends while
    // the state is not 0.
    ++abonent->connectionCount;
    // When the abonent was already calling or connected, the duplicate is resolved first; if the
    // new connection is the one closed, states and stored times stay as they are.
    if (previousState != 0 && !resolveDuplicateConnection(*abonent, channelType, connectionId))
        return;

    // A connection that comes up confirms the key, so any key back-off ends.
    endKeyBackOff(*abonent);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    abonent->connectionState = 2;
    for (AbonentChannel& channel : abonent->channels) {
        if (channel.type != channelType)
            continue;
        channel.state = 2;
        channel.connectionIds.insert(connectionId);
        // The host adjusts the channel's retry timeout after the success.
        m_host->decreaseReconnectTimeout(channelType, channel.reconnectTimeout);
        channel.lastAnswer = now;
    }
    abonent->lastAnswer = now;
    // The stored answer is saved and both stored times are sent to the operator's program.
    setStoredAnswer(*abonent, now);
    announceStoredQuery(*abonent);
    emit _CTransportIpcProxy::instance()->abonentLastAnswerChanged(abonent->filteredName, now);
}

// A second connection of a connected abonent: keeps the one over the preferred channel.
// Of two over one channel type (calls that crossed, or the peer calling again) the
// protocols' register of connections keeps one. False when the new connection is the
// one closed.
bool CCallScheduler::resolveDuplicateConnection(Abonent& abonent, int channelType, int connectionId)
{
    // True when we placed a call over this channel type, i.e. the new connection can be ours.
    const bool weCalled = std::any_of(abonent.channels.begin(), abonent.channels.end(), [channelType](const AbonentChannel& channel) {
        return channel.type == channelType && channel.state == 1;
    });
    const int newPosition = channelPosition(abonent, channelType);
    const QString newName = m_host->channelName(channelType);
    const QList<AbonentChannel> channels = abonent.channels;
    for (const AbonentChannel& channel : channels) {
        // Acts only when we called over this type and another, known channel type is already
        // connected; other cases keep the new connection.
        if (channel.state != 2 || channel.type == channelType || newPosition < 0 || !weCalled)
            continue;
        const QString oldName = m_host->channelName(channel.type);
        // A lower position means the preferred channel: with the new one at 0 and the old at 1,
        // the old is closed and the new one kept alive.
        if (newPosition < channelPosition(abonent, channel.type)) {
            const QString text = QStringLiteral("Разрываем соединение с абонентом '%1' по каналу '%2' т.к. установлено новое соединение "
                                                "по более приоритетному каналу '%3'")
                                     .arg(abonent.name, oldName, newName);
            Global::debug(Source, text, Global::TransportConnectsCategory);
            m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogPlain, text);
            m_host->keepAliveConnection(channelType, connectionId);
            m_host->disconnectFromAbonent(abonent.name, channel.type, -1);
            // Goes on to check other connected channels.
            continue;
        }
        const QString text = QStringLiteral("Разрываем соединение с абонентом '%1' по каналу '%2' т.к. уже имеется соединение "
                                            "по более приоритетному каналу '%3'")
                                 .arg(abonent.name, newName, oldName);
        Global::debug(Source, text, Global::TransportConnectsCategory);
        m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogPlain, text);
        // Closes just the new connection by its id, and false tells connected to leave the
        // abonent's state alone.
        m_host->disconnectFromAbonent(abonent.name, channelType, connectionId);
        return false;
    }
    return true;
}

void CCallScheduler::notConnected(const QString& abonentName, int channelType)
{
    ORMIX_TRACE;
    assertMainThread();
    // Stays -1 in the log when the abonent is unknown.
    int timeout = -1;
    if (Abonent* abonent = m_queues.abonent(Global::filteredName(abonentName))) {
        // Each failed call draws a new random abonent delay.
        abonent->reconnectTimeout = randomDelay(CCallSettings::instance().randomReconnect);
        // Falls back to connected when other connections are still open, otherwise to idle.
        abonent->connectionState = abonent->connectionCount > 0 ? 2 : 0;
        const bool anyConnected = std::any_of(abonent->channels.begin(), abonent->channels.end(),
                                              [](const AbonentChannel& channel) { return channel.state == 2; });
        for (AbonentChannel& channel : abonent->channels) {
            if (channel.type != channelType)
                continue;
            // The channel stays connected while it still holds connection ids.
            channel.state = channel.connectionIds.isEmpty() ? 0 : 2;
            // The host lengthens the channel's retry timeout after the failure.
            m_host->increaseReconnectTimeout(channelType, channel.reconnectTimeout);
            timeout = channel.reconnectTimeout;
            if (!anyConnected)
                announceStoredQuery(*abonent);
        }
        // The earliest next call is the abonent delay plus the channel timeout, e.g. 4 + 60 = 64
        // seconds.
        if (!anyConnected && timeout >= 0)
            logNextCall(*abonent, qint64(abonent->reconnectTimeout) + timeout);
        CDaemonLocker lock(m_owner->mutex());
        // The priority pass sees the failed query, so the daemon mutex is taken for it.
        calcAbonentsPriority();
    }
    Global::debug(Source, QStringLiteral("Не удалось установить соединение с абонентом '%1' по каналу '%2'. Таймаут %3")
                              .arg(abonentName, m_host->channelName(channelType), Global::durationToString(timeout)),
                  Global::TransportConnectsCategory);
}

// The retry delay after a connection weighs what it left undone. Nothing left, or only
// work the peer never heard of because both sides were ending for idleness (queued
// before the end, or while it was on its way here): work calls at once. Else a random
// delay, longer when the connection delivered nothing.
int CCallScheduler::delayAfterEnd(Abonent& abonent, bool wasUseful)
{
    bool workLeft = false;
    bool leftAtIdleEnd = false;
    {
        // Ready work and the idle-end flags are read under the daemon mutex.
        CDaemonLocker lock(m_owner->mutex());
        workLeft = !abonent.firstReady().isNull();
        // Both flags are cleared as they are read, so one idle end is judged only once.
        if (std::exchange(abonent.endedIdle, false))
            leftAtIdleEnd = !abonent.firstReady(std::exchange(abonent.refusedAtIdleEnd, {})).isNull();
    }
    // Zero means the next call may go out at once.
    if (!workLeft)
        return 0;
    if (leftAtIdleEnd) {
        Global::debug(Source, QStringLiteral("Соединение с абонентом '%1' закончилось, когда для него появились данные. Вызываем его снова")
                                  .arg(abonent.name),
                      Global::TransportConnectsCategory);
        return 0;
    }
    const CCallSettings& c = CCallSettings::instance();
    int delay = randomDelay(c.randomReconnect);
    if (wasUseful)
        return delay;
    const int half = c.uselessReconnect / 2;
    // A useless connection adds half of uselessReconnect plus a random part below that half: with
    // randomReconnect 10 and uselessReconnect 60 the delay is 1..9 + 30..59, so 31..68 seconds.
    delay += half + (half > 0 ? int(QRandomGenerator::global()->bounded(half)) : 0);
    Global::debug(Source, QStringLiteral("Соединение было бесполезным, хотя имеются данные для передачи. Таймаут увеличен до %1")
                              .arg(Global::durationToString(delay)),
                  Global::TransportConnectsCategory);
    return delay;
}

void CCallScheduler::disconnected(const QString& abonentName, int channelType, int connectionId, bool wasUseful)
{
    ORMIX_TRACE;
    assertMainThread();
    // An abonent that calls again and again must not make the log grow at its will.
    const CThreadPeerScope peer(Global::filteredName(abonentName));
    Abonent* abonent = m_queues.abonent(Global::filteredName(abonentName));
    const QString channelName = m_host->channelName(channelType);
    if (!abonent) {
        Global::debug(Source, QStringLiteral("Потеряно соединение с абонентом '%1', которого нет в нашем списке абонентов, по каналу '%2'")
                                  .arg(abonentName, channelName),
                      Global::TransportConnectsCategory);
        return;
    }
    Global::debug(Source, QStringLiteral("Потеряно соединение с абонентом '%1' по каналу '%2' (id соединения: %3, полезность: %4)")
                              .arg(abonentName, channelName)
                              .arg(connectionId)
                              .arg(wasUseful ? 1 : 0),
                  Global::TransportConnectsCategory);
    const int previousState = abonent->connectionState;
    // Takes the key refusal reason and clears it, so it counts for one end only.
    const QString keyRefused = takeKeyRefused(*abonent);
    // While another connection with the abonent stays open (calls that crossed), the
    // end of that one sets the delay of the next call.
    if (previousState == 0 || abonent->connectionCount <= 1)
        abonent->reconnectTimeout = delayAfterEnd(*abonent, wasUseful);
    // The back-off applies only when our own call ended with a key refusal, and it replaces the
    // delay set above.
    if (previousState == 1 && !keyRefused.isEmpty())
        backOffForKey(*abonent, keyRefused);
    // The last connection to end returns the abonent to idle, and the count is reset to 0.
    if (previousState != 0 && --abonent->connectionCount <= 0) {
        abonent->connectionState = 0;
        abonent->connectionCount = 0;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (AbonentChannel& channel : abonent->channels) {
        if (channel.type != channelType)
            continue;
        channel.connectionIds.remove(connectionId);
        channel.state = channel.connectionIds.isEmpty() ? 0 : 2;
        // The answer time moves only when the abonent was connected.
        if (previousState == 2)
            channel.lastAnswer = now;
        // Our call came up on the line and ended before the peer was known (a line that
        // mangles what crosses it): the line works, so the back-off that waits out an
        // absent peer ends; the abonent's delay after a useless connection still holds.
        if (previousState == 1)
            channel.reconnectTimeout = 0;
    }
    // An ended connection is stored as an answer, with the query placed one second before it.
    if (previousState == 2) {
        abonent->lastAnswer = now;
        const QDateTime query = now.addSecs(-1);
        setStoredQuery(*abonent, query);
        setStoredAnswer(*abonent, now);
        emit _CTransportIpcProxy::instance()->abonentLastQueryChanged(abonent->filteredName, query);
        emit _CTransportIpcProxy::instance()->abonentLastAnswerChanged(abonent->filteredName, now);
    } else {
        announceStoredQuery(*abonent);
    }
    // Logging and the re-sort wait until no connection is left.
    if (abonent->connectionState == 0) {
        logNextCall(*abonent, abonent->reconnectTimeout);
        CDaemonLocker lock(m_owner->mutex());
        calcAbonentsPriority();
    }
}

void CCallScheduler::logNextCall(const Abonent& abonent, qint64 seconds)
{
    {
        CDaemonLocker lock(m_owner->mutex());
        // Only abonents that still have work waiting get a next-call line.
        if (abonent.firstReady().isNull())
            return;
    }
    QString text = QStringLiteral("Следующий вызов абонента '%1' не раньше %2")
                       .arg(abonent.name, QDateTime::currentDateTime().addSecs(seconds).toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")));
    const auto backOff = m_keyBackOffs.constFind(abonent.filteredName);
    if (backOff != m_keyBackOffs.cend())
        text += QStringLiteral(": ключ не подтвержден (%1)").arg(backOff->why);
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogPlain, text);
}

QString CCallScheduler::takeKeyRefused(Abonent& abonent)
{
    CDaemonLocker lock(m_owner->mutex());
    // The refusal reason is read and cleared under the daemon mutex.
    return std::exchange(abonent.keyRefused, QString());
}

// A refusal for a key is not a line that fails now and then: calling at the usual pace
// only fills both work logs until root mends the key.
void CCallScheduler::backOffForKey(Abonent& abonent, const QString& why)
{
    const CCallSettings& c = CCallSettings::instance();
    KeyBackOff& backOff = m_keyBackOffs[abonent.filteredName];
    // The first refusal waits keyRefusedReconnect, and each later one doubles up to the cap: 60,
    // 120, 240, 240 with a cap of 240.
    const int seconds = backOff.seconds == 0 ? c.keyRefusedReconnect : qMin(backOff.seconds * 2, c.longestCallInterval);
    backOff.why = why;
    // Keeps the key's digest so keysChanged can tell when root replaced the key.
    backOff.keyDigest = keyDigest(abonent.filteredName);
    abonent.reconnectTimeout = seconds;
    // Once the cap is reached the delay does not change, so the warning is written only once.
    if (seconds == backOff.seconds)
        return;
    backOff.seconds = seconds;
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning,
                          QStringLiteral("Ключ абонента '%1' не подтвержден (%2): вызовы не чаще раза в %3")
                              .arg(abonent.name, why, Global::durationToString(seconds)));
}

void CCallScheduler::endKeyBackOff(const Abonent& abonent)
{
    // Nothing is logged when no back-off was running.
    if (m_keyBackOffs.remove(abonent.filteredName) == 0)
        return;
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogPlain,
                          QStringLiteral("Ключ абонента '%1' подтвержден: вызовы в обычном порядке").arg(abonent.name));
}

void CCallScheduler::keysChanged()
{
    assertMainThread();
    for (auto it = m_keyBackOffs.begin(); it != m_keyBackOffs.end();) {
        // An unchanged key keeps the back-off.
        if (keyDigest(it.key()) == it->keyDigest) {
            ++it;
            continue;
        }
        if (Abonent* abonent = m_queues.abonent(it.key())) {
            // A zero delay lets the next tick call the abonent.
            abonent->reconnectTimeout = 0;
            m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogPlain,
                                  QStringLiteral("Ключ абонента '%1' изменен: вызываем его снова").arg(abonent->name));
        }
        // The entry goes even when the abonent is no longer in the queues.
        it = m_keyBackOffs.erase(it);
    }
}
