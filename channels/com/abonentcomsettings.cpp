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
    qint32 version = 0;
    in >> version;
    if (version != Version)
        return ComSettingsStream::versionError(version, Version);
    in >> number;
    Global::readList(in, ports);
    return ComSettingsStream::streamResult(in);
}
