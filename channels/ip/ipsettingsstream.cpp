/*
 * Checks a settings stream: readVersion reads the qint32 version and gives an error text on
 * mismatch, checkStatus one after a failed read; empty text means fine.
 */
#include "ipsettingsstream.h"

namespace IpSettingsStream {

QString readVersion(QDataStream& in)
{
    qint32 version = 0;
    in >> version;
    if (version == Version)
        return QString();
    return QStringLiteral("Версия настроек %1 не совпадает с текущей %2").arg(version).arg(Version);
}

QString checkStatus(const QDataStream& in)
{
    if (in.status() == QDataStream::Ok)
        return QString();
    return QStringLiteral("Данные повреждены");
}

} // namespace IpSettingsStream
