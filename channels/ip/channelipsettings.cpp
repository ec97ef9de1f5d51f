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
