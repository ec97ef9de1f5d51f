/*
 * Keeps the registry as a flat list that is searched from the start each time. add and remove go
 * through indexOf, so a (type, device) pair never enters twice and at most one copy is dropped.
 * The queries scan every entry.
 */
#include "cchanneluseddevices.h"

int CChannelUsedDevices::indexOf(int channelType, const QString& device) const
{
    for (int i = 0; i < m_entries.size(); ++i) {
        if (m_entries.at(i).channelType == channelType && m_entries.at(i).device == device)
            return i;
    }
    return -1;
}

void CChannelUsedDevices::add(int channelType, const QString& device)
{
    if (indexOf(channelType, device) < 0)
        m_entries.append({ channelType, device });
}

void CChannelUsedDevices::remove(int channelType, const QString& device)
{
    const int index = indexOf(channelType, device);
    if (index >= 0)
        m_entries.removeAt(index);
}

void CChannelUsedDevices::removeChannel(int channelType)
{
    // Walking backwards keeps the indices of unvisited entries valid while removeAt shifts later
    // ones down.
    for (int i = m_entries.size() - 1; i >= 0; --i) {
        if (m_entries.at(i).channelType == channelType)
            m_entries.removeAt(i);
    }
}

void CChannelUsedDevices::clear()
{
    m_entries.clear();
}

bool CChannelUsedDevices::isUsedElsewhere(int channelType, const QString& device) const
{
    for (const UsedDevice& entry : m_entries) {
        // Entries of the asking type are skipped, so a channel's own claim never counts as a
        // conflict.
        if (entry.channelType != channelType && entry.device == device)
            return true;
    }
    return false;
}

QList<int> CChannelUsedDevices::channelsUsing(const QString& device) const
{
    QList<int> types;
    for (const UsedDevice& entry : m_entries) {
        // Types come back in list order, for example (1, "COM1") then (2, "COM1") gives [1, 2].
        if (entry.device == device && !types.contains(entry.channelType))
            types.append(entry.channelType);
    }
    return types;
}
