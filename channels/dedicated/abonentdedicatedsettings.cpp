/*
 * Serialises the abonent's port behind a version number and reads it back, checking the version
 * before the port and the stream status after it; check() rejects only an empty port name.
 */
#include "abonentdedicatedsettings.h"

#include "comsettingsstream.h"

#include <QDataStream>

QByteArray AbonentDedicatedSettings::toByteArray() const
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << Version << port;
    return bytes;
}

QString AbonentDedicatedSettings::fromByteArray(const QByteArray& bytes)
{
    QDataStream in(bytes);
    const QString versionError = ComSettingsStream::readVersion(in, Version);
    if (!versionError.isEmpty())
        return versionError;
    in >> port;
    return ComSettingsStream::streamResult(in);
}

QString AbonentDedicatedSettings::check() const
{
    return port.isEmpty() ? QStringLiteral("Укажите COM порт") : QString();
}
