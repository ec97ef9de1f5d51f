/*
 * Writes, reads and checks how one abonent is reached over IP. The shared IpSettingsStream version
 * goes first, then the address and the port. check() stops at the first rule that fails and
 * returns its text.
 */
#include "abonentipsettings.h"

#include "globaladdress.h"
#include "ipsettingsstream.h"

#include <QIODevice>
#include <QStringList>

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
    // Removing the dots makes an address of dots only, such as "...", count as empty, the same as
    // an empty string.
    if (QString(address).remove(QLatin1Char('.')).isEmpty())
        return QStringLiteral("Укажите IP адрес");
    // What the address edit cannot take is no address, nor one that begins or ends with 0.
    const QStringList octets = address.split(QLatin1Char('.'));
    if (Global::dottedQuadState(address, Global::DottedQuadKind::Address) != Global::DottedQuadState::Acceptable
        || octets.first().toInt() == 0 || octets.last().toInt() == 0)
        return QStringLiteral("Указанный IP адрес не является верным");
    if (port < IpSettingsStream::MinPort || port > IpSettingsStream::MaxPort)
        return QStringLiteral("TCP порт должен быть от %1 до %2").arg(IpSettingsStream::MinPort).arg(IpSettingsStream::MaxPort);
    return QString();
}
