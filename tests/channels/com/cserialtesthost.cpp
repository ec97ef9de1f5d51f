/*
 * Records channel rows for tests. Each added channel gets a fresh id and a row holding its name
 * and every state text it went through. Removal only marks the row, so its history stays readable,
 * and one mutex guards all access. The host wires this state and a factory of the IP test protocol
 * into the generic channel test host.
 */
#include "cserialtesthost.h"

#include <QMutexLocker>

int CSerialTestChannelsState::addChannel(int type, const QString& name, const QString& stateText)
{
    // The type is ignored. Ids start at 1, rise by one and are never reused.
    Q_UNUSED(type)
    QMutexLocker lock(&m_mutex);
    const int id = m_nextId++;
    m_rows.insert(id, Row { name, { stateText }, false });
    return id;
}

void CSerialTestChannelsState::removeChannel(int id)
{
    QMutexLocker lock(&m_mutex);
    if (m_rows.contains(id))
        m_rows[id].removed = true;
}

void CSerialTestChannelsState::setChannelState(int id, const QString& stateText)
{
    QMutexLocker lock(&m_mutex);
    // Updates for unknown ids or removed rows are dropped.
    if (m_rows.contains(id) && !m_rows[id].removed)
        m_rows[id].states.append(stateText);
}

void CSerialTestChannelsState::addChannelInSpeed(int id, int bytes)
{
    Q_UNUSED(id)
    Q_UNUSED(bytes)
}

void CSerialTestChannelsState::addChannelOutSpeed(int id, int bytes)
{
    Q_UNUSED(id)
    Q_UNUSED(bytes)
}

QStringList CSerialTestChannelsState::history(const QString& name) const
{
    QMutexLocker lock(&m_mutex);
    QStringList result;
    for (const Row& row : m_rows) {
        if (row.name == name)
            result += row.states;
    }
    return result;
}

QString CSerialTestChannelsState::state(const QString& name) const
{
    QMutexLocker lock(&m_mutex);
    for (const Row& row : m_rows) {
        // Rows are visited in id order, so the oldest live row with that name answers.
        if (row.name == name && !row.removed)
            return row.states.last();
    }
    return QString();
}

QString CSerialTestChannelsState::state(int id) const
{
    QMutexLocker lock(&m_mutex);
    // Unlike the lookup by name, this still answers for a removed row.
    return m_rows.contains(id) ? m_rows[id].states.last() : QString();
}

void CSerialTestChannelsState::clearHistory()
{
    QMutexLocker lock(&m_mutex);
    // Each row keeps its latest state, so state() still answers after clearing. addChannel seeds
    // every row with one text, so last() always has an element.
    for (Row& row : m_rows)
        row.states = QStringList { row.states.last() };
}

CSerialTestHost::CSerialTestHost(CChannelPlugin* plugin, const CIpTestProtocolConfig& config)
    : CChannelTestHost(plugin, std::make_unique<CSerialTestChannelsState>(),
                       [config] { return new CIpTestProtocolFactory(config); })
{
}
