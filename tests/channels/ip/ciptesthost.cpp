/*
 * Records what the channel server reports about its rows and builds a host for the IP plug-in.
 * Every CIpTestChannelsState method takes the one mutex, so the server may report from its own
 * threads while the test reads. Ids come from a counter that starts at 1 and is never reused, and
 * one id keys both the name map and the state map.
 */
#include "ciptesthost.h"

#include "cipplugin.h"

#include <QMutexLocker>

namespace {

// The plug-in object keeps no state: one serves every host.
CIpPlugin& plugin()
{
    static CIpPlugin instance;
    return instance;
}

} // namespace

int CIpTestChannelsState::addChannel(int type, const QString& name, const QString& stateText)
{
    Q_UNUSED(type)
    QMutexLocker lock(&m_mutex);
    const int id = m_nextId++;
    m_names.insert(id, name);
    m_states.insert(id, stateText);
    return id;
}

void CIpTestChannelsState::removeChannel(int id)
{
    QMutexLocker lock(&m_mutex);
    m_names.remove(id);
    m_states.remove(id);
}

void CIpTestChannelsState::setChannelState(int id, const QString& stateText)
{
    QMutexLocker lock(&m_mutex);
    // Only a row still present is updated, so a report that comes after removeChannel does not
    // bring back a state without a name.
    if (m_states.contains(id))
        m_states.insert(id, stateText);
}

void CIpTestChannelsState::addChannelInSpeed(int id, int bytes)
{
    Q_UNUSED(id)
    QMutexLocker lock(&m_mutex);
    // Bytes are summed over all channels; the id is not kept.
    m_bytesIn += bytes;
}

void CIpTestChannelsState::addChannelOutSpeed(int id, int bytes)
{
    Q_UNUSED(id)
    QMutexLocker lock(&m_mutex);
    m_bytesOut += bytes;
}

QString CIpTestChannelsState::state(int id) const
{
    QMutexLocker lock(&m_mutex);
    return m_states.value(id);
}

QStringList CIpTestChannelsState::lines() const
{
    QMutexLocker lock(&m_mutex);
    QStringList result;
    for (auto it = m_names.cbegin(); it != m_names.cend(); ++it) {
        // Leaves out id 1, the first row added; the other rows come in ascending id order.
        if (it.key() != 1)
            result << it.value() + QStringLiteral(": ") + m_states.value(it.key());
    }
    return result;
}

qint64 CIpTestChannelsState::bytesIn() const
{
    QMutexLocker lock(&m_mutex);
    return m_bytesIn;
}

qint64 CIpTestChannelsState::bytesOut() const
{
    QMutexLocker lock(&m_mutex);
    return m_bytesOut;
}

// The lambda holds its own copy of config, so every factory it makes gets the same settings.
CIpTestHost::CIpTestHost(const CIpTestProtocolConfig& config)
    : CChannelTestHost(&plugin(), std::make_unique<CIpTestChannelsState>(),
                       [config] { return new CIpTestProtocolFactory(config); })
{
}
