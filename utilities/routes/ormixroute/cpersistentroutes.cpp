#include "cpersistentroutes.h"

#include "globaladdress.h"
#include "globalfiles.h"
#include "globalpaths.h"

#include <QFile>
#include <QTextStream>

QString CPersistentRoutes::filePath()
{
    return Global::settingsDir().absoluteFilePath(QStringLiteral("persistentRoutes.conf"));
}

bool CPersistentRoutes::load(QString* error)
{
    m_routes.clear();
    error->clear();
    QFile file(filePath());
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("Не удалось открыть файл %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    QStringList bad;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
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
            bad << line;
    }
    if (!bad.isEmpty())
        *error = QStringLiteral("Пропущены строки файла %1: %2").arg(file.fileName(), bad.join(QStringLiteral("; ")));
    return true;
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
