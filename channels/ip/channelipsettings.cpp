#include "channelipsettings.h"

#include "ipsettingsstream.h"

#include <QIODevice>

QByteArray ChannelIpSettings::toByteArray() const
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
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
    return QStringLiteral("TCP %1").arg(port);
}

QString ChannelIpSettings::check(bool portUsedElsewhere) const
{
    if (maxChannels < 1 || maxChannels > 128)
        return QStringLiteral("Число соединений должно быть от 1 до 128");
    if (port < 1025 || port > 65535)
        return QStringLiteral("TCP порт должен быть от 1025 до 65535");
    if (blockSizeKb < 1 || blockSizeKb > 4096)
        return QStringLiteral("Размер блока должен быть от 1 до 4096 КБ");
    if (portUsedElsewhere)
        return QStringLiteral("Указанный TCP порт уже используется в другом канале");
    return QString();
}
