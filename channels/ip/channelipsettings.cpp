/*
 * Holds the IP channel's own settings. They are written field by field behind the shared version,
 * named as a device by their port, and held by check() to the ranges the settings panel offers.
 */
#include "channelipsettings.h"

#include "ipsettingsstream.h"

#include <QIODevice>

QByteArray ChannelIpSettings::toByteArray() const
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    // The field order here must match the order read back in fromByteArray; swapping two fields
    // would silently exchange their values.
    out << IpSettingsStream::Version << checkOnline << maxChannels << port << blockSizeKb;
    return data;
}

QString ChannelIpSettings::fromByteArray(const QByteArray& data)
{
    QDataStream in(data);
    const QString versionError = IpSettingsStream::readVersion(in);
    if (!versionError.isEmpty())
        return versionError;
    in >> checkOnline >> maxChannels >> port >> blockSizeKb;
    return IpSettingsStream::checkStatus(in);
}

QString ChannelIpSettings::device() const
{
    // For example, port 18001 gives "TCP 18001".
    return QStringLiteral("TCP %1").arg(port);
}

QString ChannelIpSettings::check(bool portUsedElsewhere) const
{
    // The checks run in a fixed order: connection count, port, block size, and the clash with
    // another channel last. A value out of range is therefore reported before a port clash.
    if (maxChannels < FewestChannels || maxChannels > MostChannels)
        return QStringLiteral("Число соединений должно быть от %1 до %2").arg(FewestChannels).arg(MostChannels);
    if (port < IpSettingsStream::MinPort || port > IpSettingsStream::MaxPort)
        return QStringLiteral("TCP порт должен быть от %1 до %2").arg(IpSettingsStream::MinPort).arg(IpSettingsStream::MaxPort);
    // For example, 0 KB or 5000 KB is refused.
    if (blockSizeKb < MinBlockSizeKb || blockSizeKb > MaxBlockSizeKb)
        return QStringLiteral("Размер блока должен быть от %1 до %2 КБ").arg(MinBlockSizeKb).arg(MaxBlockSizeKb);
    if (portUsedElsewhere)
        return QStringLiteral("Указанный TCP порт уже используется в другом канале");
    return QString();
}
