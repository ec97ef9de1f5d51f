#include "abonentipsettings.h"

#include "ipsettingsstream.h"

#include <QIODevice>
#include <QRegularExpression>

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

QString AbonentIpSettings::check() const
{
    if (QString(address).remove(QLatin1Char('.')).isEmpty())
        return QStringLiteral("Укажите IP адрес");
    static const QRegularExpression groups(QStringLiteral("^(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)$"));
    const QRegularExpressionMatch match = groups.match(address);
    if (!match.hasMatch() || match.captured(1).toInt() == 0 || match.captured(4).toInt() == 0)
        return QStringLiteral("Указанный IP адрес не является верным");
    if (port < IpSettingsStream::MinPort || port > IpSettingsStream::MaxPort)
        return QStringLiteral("TCP порт должен быть от %1 до %2").arg(IpSettingsStream::MinPort).arg(IpSettingsStream::MaxPort);
    return QString();
}
