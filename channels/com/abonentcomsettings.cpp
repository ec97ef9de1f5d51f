/*
 * Writes an abonent's modem-call settings as a versioned QDataStream blob, reads them back with a
 * version check first, and checks that they are complete enough to apply.
 */
#include "abonentcomsettings.h"

#include "comsettingsstream.h"
#include "globaldata.h"

#include <QDataStream>

QByteArray AbonentComSettings::toByteArray() const
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << Version << number << ports;
    return bytes;
}

QString AbonentComSettings::fromByteArray(const QByteArray& bytes)
{
    QDataStream in(bytes);
    // A version mismatch returns before any field is read, so number and ports keep their old
    // values.
    const QString versionError = ComSettingsStream::readVersion(in, Version);
    if (!versionError.isEmpty())
        return versionError;
    in >> number;
    Global::readList(in, ports);
    return ComSettingsStream::streamResult(in);
}

QString AbonentComSettings::check(bool channelHasActivePorts) const
{
    if (number.isEmpty())
        return QStringLiteral("Укажите телефонный номер");
    // An empty port list is refused only once the channel has active ports.
    if (channelHasActivePorts && ports.isEmpty())
        return QStringLiteral("Укажите COM порт");
    return QString();
}
