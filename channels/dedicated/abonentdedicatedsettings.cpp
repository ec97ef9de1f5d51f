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
    qint32 version = 0;
    in >> version;
    if (version != Version)
        return ComSettingsStream::versionError(version, Version);
    in >> port;
    return ComSettingsStream::streamResult(in);
}
