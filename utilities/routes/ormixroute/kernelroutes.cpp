/*
 * Reads the kernel's main IPv4 table from /proc/net/route and changes it by running the ip program
 * from the system binary folders. active turns each data line into a CRoute. replace and remove
 * build ip argument lists from a CRoute and share runIp, which turns a missing program, a timeout
 * or a non-zero exit into error text.
 */
#include "kernelroutes.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtEndian>

namespace KernelRoutes {

namespace {

const int ipTimeout = 10000;
const int routeGatewayFlag = 0x2;

QHostAddress procAddress(const QString& hex)
{
    bool ok = false;
    const quint32 raw = hex.toUInt(&ok, 16);
    // The kernel prints the address in memory order, not in host order.
    return ok ? QHostAddress(qFromBigEndian(raw)) : QHostAddress();
}

QString runIp(const QStringList& arguments)
{
    // Only these four folders are searched, not PATH.
    const QString program = QStandardPaths::findExecutable(
        QStringLiteral("ip"), { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin"),
                                QStringLiteral("/bin") });
    if (program.isEmpty())
        return QStringLiteral("Не найдена программа ip");
    QProcess process;
    process.start(program, arguments);
    // On timeout the process is killed and given up to a second to exit before QProcess is
    // destroyed.
    if (!process.waitForFinished(ipTimeout)) {
        process.kill();
        process.waitForFinished(1000);
        return QStringLiteral("Программа ip не выполнена: %1").arg(process.errorString());
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("Ошибка программы ip: %1")
            .arg(QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
    return QString();
}

} // namespace

CRouteList active()
{
    CRouteList routes;
    QFile file(QStringLiteral("/proc/net/route"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return routes;
    // Skips the header line.
    file.readLine();
    while (!file.atEnd()) {
        const QStringList fields = QString::fromLatin1(file.readLine()).simplified().split(QLatin1Char(' '));
        if (fields.size() < 8)
            continue;
        CRoute route;
        route.interfaceName = fields[0];
        route.destination = procAddress(fields[1]);
        // The flags field is hex; without the gateway bit the gateway stays null, which the print
        // shows as On-link.
        if (fields[3].toInt(nullptr, 16) & routeGatewayFlag)
            route.gateway = procAddress(fields[2]);
        route.metric = fields[6].toInt();
        route.mask = procAddress(fields[7]);
        routes << route;
    }
    return routes;
}

QString replace(const CRoute& route)
{
    QStringList arguments { QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("replace"), route.network(),
                            QStringLiteral("via"), route.gateway.toString() };
    // Metric 0 adds no metric argument, leaving the choice to ip.
    if (route.metric > 0)
        arguments << QStringLiteral("metric") << QString::number(route.metric);
    return runIp(arguments);
}

QString remove(const CRoute& route)
{
    QStringList arguments { QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("del"), route.network() };
    // A route without a gateway is deleted by its network alone.
    if (!route.gateway.isNull())
        arguments << QStringLiteral("via") << route.gateway.toString();
    return runIp(arguments);
}

bool changesEnabled()
{
    return qEnvironmentVariable("ORMIX_ROUTE_KERNEL") != QLatin1String("off");
}

} // namespace KernelRoutes
