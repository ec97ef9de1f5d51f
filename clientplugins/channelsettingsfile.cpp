#include "channelsettingsfile.h"

#include "globalfiledescriptors.h"

#include <QCoreApplication>

#include <cerrno>

namespace {

// Far more than any channel's settings hold.
const qint64 MaxSize = 1024 * 1024;

} // namespace

// Through the folder's descriptor, and only a file of that folder's own: what another
// account put at the name (a link, a pipe, its own file) is never read, not by root's
// ormixClient either.
QString readChannelSettingsFile(const QString& path, QByteArray* bytes, bool* exists)
{
    QString refusal;
    const bool read = Global::readOwnFile(path, MaxSize, bytes, &refusal);
    *exists = read || errno != ENOENT;
    if (read || !*exists)
        return QString();
    return QCoreApplication::translate("CChannelSettingsWidget", "Не удалось открыть для чтения файл %1: %2")
        .arg(path, refusal);
}
