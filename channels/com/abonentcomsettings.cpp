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
    const QString versionError = ComSettingsStream::readVersion(in, Version);
    if (!versionError.isEmpty())
        return versionError;
    in >> number;
    Global::readList(in, ports);
    return ComSettingsStream::streamResult(in);
}

QString AbonentComSettings::check() const
{
    return number.isEmpty() ? QStringLiteral("Укажите телефонный номер") : QString();
}
