/*
 * Keeps a two-level table of channels: the first channel added for a type becomes that type's
 * group row, and later channels of the same type become its child lines. Every public method takes
 * m_mutex, and the helpers marked "Under the lock" rely on it being held. Changes are throttled
 * through m_throttle: structural ones are sent after stateUpdateTimeout, byte counts after
 * speedUpdateTimeout. Rates are worked out over m_window, which only startTimers starts. The table
 * leaves through the proxy's channelsState signal.
 */
#include "cchannelsstate.h"

#include "_ctransportipcproxy.h"
#include "csettings.h"

#include <QDataStream>
#include <QtDebug>

#include <algorithm>

namespace {

const int CheckTimerExtra = 20;
const int TableReserve = 1024;

int stateUpdateTimeout()
{
    // Read once per process on first use, whereas each object's timer interval reads the setting
    // again.
    static const int value = CSettings().transportChannelStateUpdateTimeout();
    return value;
}

int speedUpdateTimeout()
{
    static const int value = CSettings().transportSpeedUpdateTimeout();
    return value;
}

} // namespace

CChannelsState::CChannelsState(QObject* parent)
    : QObject(parent)
{
    m_checkTimer.setInterval(CSettings().transportChannelStateUpdateTimeout() + CheckTimerExtra);
    connect(&m_checkTimer, &QTimer::timeout, this, &CChannelsState::check);
}

CChannelsState::~CChannelsState()
{
    clear();
}

int CChannelsState::addChannel(int type, const QString& name, const QString& stateText)
{
    QMutexLocker lock(&m_mutex);
    Node* row = new Node;
    row->id = m_nextId++;
    row->type = type;
    row->name = name;
    row->stateText = stateText;
    // Groups are kept sorted by type, so the table lists types in ascending order.
    if (Node* group = m_groupsByType.value(type)) {
        row->parent = group;
        group->children.append(row);
    } else {
        m_groups.append(row);
        std::stable_sort(m_groups.begin(), m_groups.end(), [](Node* a, Node* b) { return a->type < b->type; });
        m_groupsByType.insert(type, row);
    }
    m_nodes.insert(row->id, row);
    m_changed = true;
    checkTimer(true);
    return row->id;
}

void CChannelsState::removeChannel(int id)
{
    QMutexLocker lock(&m_mutex);
    Node* row = node(id, "removeChannel");
    if (!row)
        return;
    // Removing a group row also deletes all of its child lines through deleteNode. The type then
    // has no group until addChannel is called for it again.
    if (row->parent) {
        row->parent->children.removeOne(row);
    } else {
        m_groups.removeOne(row);
        m_groupsByType.remove(row->type);
    }
    deleteNode(row);
    m_changed = true;
    checkTimer(true);
}

void CChannelsState::setChannelState(int id, const QString& stateText)
{
    QMutexLocker lock(&m_mutex);
    Node* row = node(id, "setChannelState");
    if (!row)
        return;
    row->stateText = stateText;
    m_changed = true;
    // A state text change is sent at once, with rates. Because rates are taken, the byte counts
    // and the rate window start again.
    sendLocked(true);
}

void CChannelsState::addChannelInSpeed(int id, int bytes)
{
    addBytes(id, bytes, &Node::received, "addChannelInSpeed");
}

void CChannelsState::addChannelOutSpeed(int id, int bytes)
{
    addBytes(id, bytes, &Node::written, "addChannelOutSpeed");
}

void CChannelsState::addBytes(int id, int bytes, qint64 Node::*counter, const char* operation)
{
    QMutexLocker lock(&m_mutex);
    Node* row = node(id, operation);
    if (!row)
        return;
    // The member pointer selects the received or the written counter.
    row->*counter += bytes;
    m_changed = true;
    checkTimer(false);
}

void CChannelsState::clear()
{
    QMutexLocker lock(&m_mutex);
    // m_nextId is not reset, so ids handed out later never repeat earlier ones. The send publishes
    // an empty table.
    qDeleteAll(m_nodes);
    m_nodes.clear();
    m_groups.clear();
    m_groupsByType.clear();
    m_throttle.invalidate();
    sendLocked(false);
}

void CChannelsState::sendData(bool withRates)
{
    QMutexLocker lock(&m_mutex);
    sendLocked(withRates);
}

void CChannelsState::startTimers()
{
    QMutexLocker lock(&m_mutex);
    m_window.start();
    m_checkTimer.start();
}

void CChannelsState::stopTimers()
{
    QMutexLocker lock(&m_mutex);
    m_checkTimer.stop();
    m_window.invalidate();
}

void CChannelsState::check()
{
    QMutexLocker lock(&m_mutex);
    checkTimer(false);
}

CChannelsState::Node* CChannelsState::node(int id, const char* operation) const
{
    Node* row = m_nodes.value(id);
    if (!row)
        qWarning().noquote() << QStringLiteral("CChannelsState::%1: Invalid channel id").arg(QLatin1String(operation))
                             << id;
    return row;
}

void CChannelsState::deleteNode(Node* row)
{
    for (Node* child : qAsConst(row->children))
        deleteNode(child);
    m_nodes.remove(row->id);
    delete row;
}

// Under the lock.
void CChannelsState::checkTimer(bool structureChanged)
{
    // A structural change always counts. A plain counter change counts only while something is
    // pending.
    if (structureChanged)
        m_structurePending = true;
    else if (!m_structurePending && !m_changed)
        return;
    // The first pending change only starts the throttle; nothing is sent yet.
    if (!m_throttle.isValid()) {
        m_throttle.start();
        return;
    }
    const qint64 elapsed = m_throttle.elapsed();
    // For example, with a state timeout of 200 ms and a speed timeout of 1000 ms: a structural
    // change is sent without rates on the first call at least 200 ms later, while byte counts
    // alone wait 1000 ms and go out with rates.
    if (elapsed >= speedUpdateTimeout()) {
        m_throttle.invalidate();
        sendLocked(true);
        m_structurePending = false;
    } else if (m_structurePending && elapsed >= stateUpdateTimeout()) {
        m_throttle.invalidate();
        sendLocked(false);
        m_structurePending = false;
    }
}

// Under the lock.
void CChannelsState::sendLocked(bool withRates)
{
    const QByteArray table = tableBytes(withRates);
    // The window restarts only when rates were taken, so the next rate covers the time since this
    // send.
    if (withRates && m_window.isValid())
        m_window.start();
    m_changed = false;
    emit _CTransportIpcProxy::instance()->channelsState(table);
}

// Under the lock. With rates, the lines' byte counts become rates over the window's
// real length and the counts start again; with no window running there is no rate.
QByteArray CChannelsState::tableBytes(bool withRates)
{
    // At least 1 ms to avoid dividing by zero. For example, 50000 bytes over a 2000 ms window give
    // 25000 bytes per second.
    const qint64 windowMs = m_window.isValid() ? qMax<qint64>(1, m_window.elapsed()) : 0;
    QByteArray table;
    table.reserve(TableReserve);
    QDataStream stream(&table, QIODevice::WriteOnly);
    // The layout is: group count; then for each group its type, name, state and child count; then
    // for each child line its name, state and the two rates. A group row's own byte counts are
    // never written.
    stream << qint32(m_groups.size());
    for (const Node* group : qAsConst(m_groups)) {
        stream << qint32(group->type) << group->name << group->stateText << qint32(group->children.size());
        for (Node* line : group->children) {
            if (withRates) {
                line->lastReceivedRate = windowMs ? line->received * 1000 / windowMs : 0;
                line->lastWrittenRate = windowMs ? line->written * 1000 / windowMs : 0;
                line->received = 0;
                line->written = 0;
            }
            stream << line->name << line->stateText << line->lastReceivedRate << line->lastWrittenRate;
        }
    }
    return table;
}
