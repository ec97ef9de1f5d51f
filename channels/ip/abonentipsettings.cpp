#include "abonentipsettings.h"

#include "ipsettingsstream.h"

#include <QIODevice>

QByteArray AbonentIpSettings::toByteArray() const
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out << IpSettingsStream::Version << address << port;
    return data;
}

QString AbonentIpSettings::fromByteArray(const QByteArray& abonentsData)
{
    QDataStream in(abonentsData);
    const QString versionError = IpSettingsStream::readVersion(in);
    if (!versionError.isEmpty())
        return versionError;
    in >> address >> port;
    return IpSettingsStream::checkStatus(in);
}
