#include "channelsettingsfile.h"

#include <QCoreApplication>
#include <QFile>

QString readChannelSettingsFile(const QString& path, QByteArray* bytes, bool* exists)
{
    QFile file(path);
    *exists = file.exists();
    if (!*exists)
        return QString();
    if (!file.open(QIODevice::ReadOnly))
        return QCoreApplication::translate("CChannelSettingsWidget", "Не удалось открыть для чтения файл %1: %2")
            .arg(file.fileName(), file.errorString());
    *bytes = file.readAll();
    return QString();
}
