#include "cpersistentroutes.h"

#include "folderhandle.h"
#include "globaladdress.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globalpaths.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray FileName = QByteArrayLiteral("persistentRoutes.conf");
// A line a route: far more than any workstation holds.
const qint64 MaxSize = 1024 * 1024;

} // namespace

QString CPersistentRoutes::filePath()
{
    return Global::settingsDir().absoluteFilePath(QFile::decodeName(FileName));
}

bool CPersistentRoutes::load(QString* error)
{
    m_routes.clear();
    error->clear();
    QByteArray content;
    const QString refusal = readTable(&content);
    if (!refusal.isEmpty()) {
        *error = QStringLiteral("Файл %1 не прочитан: %2").arg(filePath(), refusal);
        return false;
    }
    QStringList bad;
    const QList<QByteArray> lines = content.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = QString::fromUtf8(lines.at(i)).simplified();
        if (line.isEmpty())
            continue;
        const QStringList fields = line.split(QLatin1Char(' '));
        CRoute route;
        bool metricOk = false;
        if (fields.size() == 4 && Global::parseIp4Address(fields[0], &route.destination)
            && Global::parseIp4Address(fields[1], &route.mask) && Global::parseIp4Address(fields[2], &route.gateway)
            && CRoute::isContiguousMask(route.mask)) {
            route.metric = fields[3].toInt(&metricOk);
        }
        if (metricOk && route.metric >= 0)
            m_routes << route;
        else
            bad << QString::number(i + 1);
    }
    // By number only: whatever the file holds is not shown to whoever sees the error.
    if (!bad.isEmpty())
        *error = QStringLiteral("Пропущены строки файла %1 с номерами %2: это не маршруты")
                     .arg(filePath(), bad.join(QStringLiteral(", ")));
    return true;
}

// Root takes routes only from a file of its own with one link: the table decides where
// the machine sends its traffic from boot on. The file is reached through the settings
// folder's descriptor, never through a link, and a pipe or device there is never opened.
QString CPersistentRoutes::readTable(QByteArray* content)
{
    const Platform::FolderHandle folder = Global::openFolderAt(Global::settingsDir().absolutePath());
    Platform::FolderHandle::Expected rootsOwn;
    rootsOwn.owner = Platform::FolderHandle::Expected::Account; // id 0: root
    QString refusal;
    const int fd = folder.isOpen() ? folder.open(FileName, O_RDONLY, rootsOwn, &refusal) : -1;
    if (!folder.isOpen())
        refusal = qt_error_string(errno);
    if (fd < 0)
        return errno == ENOENT ? QString() : refusal;
    if (!Global::readAtMost(fd, MaxSize, content))
        refusal = errno == EFBIG ? QStringLiteral("файл больше %1 байт").arg(MaxSize) : qt_error_string(errno);
    ::close(fd);
    return refusal;
}

QString CPersistentRoutes::save() const
{
    QByteArray data;
    for (const CRoute& route : m_routes) {
        data += QStringLiteral("%1 %2 %3 %4\n")
                    .arg(route.destination.toString(), route.mask.toString(), route.gateway.toString())
                    .arg(route.metric)
                    .toUtf8();
    }
    return Global::safeSaving(filePath(), data);
}

void CPersistentRoutes::put(const CRoute& route)
{
    for (CRoute& present : m_routes) {
        if (present.destination == route.destination && present.mask == route.mask) {
            present = route;
            return;
        }
    }
    m_routes << route;
}

CRouteList CPersistentRoutes::remove(const QHostAddress& destination)
{
    CRouteList removed;
    for (int i = m_routes.size() - 1; i >= 0; --i) {
        if (m_routes.at(i).destination == destination)
            removed.prepend(m_routes.takeAt(i));
    }
    return removed;
}
