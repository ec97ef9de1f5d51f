#pragma once

#include <QList>
#include <QString>

// The devices that the channel editors claim: a COM port or "TCP <port>" under the
// channel type that uses it. The client program owns the one registry; the editors of
// every panel library share it, so that a COM port is active in one channel only and
// a TCP port is taken once. An exact (type, device) pair is listed at most once; device
// names compare case-sensitively. GUI thread only, no lock.
class CChannelUsedDevices
{
public:
    struct UsedDevice
    {
        int channelType = 0;
        QString device;
    };

    void add(int channelType, const QString& device);
    void remove(int channelType, const QString& device);
    void removeChannel(int channelType);
    void clear();

    // True when another channel type lists the same device.
    bool isUsedElsewhere(int channelType, const QString& device) const;
    // Each channel type listing the device, once.
    QList<int> channelsUsing(const QString& device) const;

    QList<UsedDevice> entries() const { return m_entries; }

private:
    int indexOf(int channelType, const QString& device) const;

    QList<UsedDevice> m_entries;
};
