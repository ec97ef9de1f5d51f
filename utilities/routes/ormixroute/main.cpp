// ormixRoute: the route command of the route editor. It speaks the Windows command's
// form: "print", "[-p] ADD <dest> MASK <mask> <gateway> [METRIC <n>]", "DELETE <dest>",
// and "apply", which puts the persistent routes into the kernel at boot. Verbs in any
// letter case. Errors go to stderr with exit code 1 (2 for a malformed command line).

#include "cpersistentroutes.h"
#include "globaladdress.h"
#include "globaldebug.h"
#include "kernelroutes.h"
#include "routeprint.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

namespace {

const int exitFailed = 1;
const int exitUsage = 2;
const int maxMetric = 9999;

// Returns the code, so callers can write return fail(...).
int fail(const QString& text, int code = exitFailed)
{
    // UTF-8 whatever the locale: the route editor reads it so.
    fputs((text + QLatin1Char('\n')).toUtf8().constData(), stderr);
    return code;
}

int usage()
{
    return fail(QStringLiteral("Использование: ormixRoute print | [-p] ADD <сеть> MASK <маска> <шлюз> [METRIC <n>] "
                               "| DELETE <сеть> | apply"),
                exitUsage);
}

// A table that cannot be read fails every command. For reading, a damaged line is
// reported and skipped; a change is refused, so that saving drops no line the
// operator may still want.
bool loadPersistent(CPersistentRoutes* table, bool forChange)
{
    QString error;
    // error is filled both for an unreadable file (readable false) and for skipped lines (readable
    // true).
    const bool readable = table->load(&error);
    if (error.isEmpty())
        return true;
    fail(error);
    // Success here means skipped lines during a read-only use; the error has been printed in
    // either case.
    return readable && !forChange;
}

int saved(const CPersistentRoutes& table)
{
    const QString error = table.save();
    return error.isEmpty() ? 0 : fail(QStringLiteral("Не удалось сохранить постоянные маршруты: %1").arg(error));
}

int print()
{
    CPersistentRoutes table;
    if (!loadPersistent(&table, false))
        return exitFailed;
    const QByteArray text = RoutePrint::format(KernelRoutes::active(), table.routes());
    // Written as raw bytes: the text is already UTF-8 with CR LF line endings.
    fwrite(text.constData(), 1, size_t(text.size()), stdout);
    return 0;
}

// "ADD <dest> MASK <mask> <gateway> [METRIC <n>]" from args, which start at ADD.
bool parseAdd(const QStringList& args, CRoute* route, QString* error)
{
    // Seven items with METRIC (ADD dest MASK mask gateway METRIC n); five without it.
    const bool withMetric = args.size() == 7 && args[5].compare(QLatin1String("METRIC"), Qt::CaseInsensitive) == 0;
    if ((args.size() != 5 && !withMetric) || args[2].compare(QLatin1String("MASK"), Qt::CaseInsensitive) != 0) {
        *error = QString();
        return false;
    }
    if (!Global::parseIp4Address(args[1], &route->destination)) {
        *error = QStringLiteral("Неверный адрес сети: %1").arg(args[1]);
        return false;
    }
    if (!Global::parseIp4Address(args[3], &route->mask) || !CRoute::isContiguousMask(route->mask)) {
        *error = QStringLiteral("Неверная маска: %1").arg(args[3]);
        return false;
    }
    if (!Global::parseIp4Address(args[4], &route->gateway) || route->gateway.toIPv4Address() == 0) {
        *error = QStringLiteral("Неверный адрес шлюза: %1").arg(args[4]);
        return false;
    }
    if ((route->destination.toIPv4Address() & ~route->mask.toIPv4Address()) != 0) {
        *error = QStringLiteral("Адрес сети %1 не соответствует маске %2").arg(args[1], args[3]);
        return false;
    }
    if (withMetric) {
        bool ok = false;
        route->metric = args[6].toInt(&ok);
        // Accepted range 1 to 9999; without METRIC the metric stays 0.
        if (!ok || route->metric < 1 || route->metric > maxMetric) {
            *error = QStringLiteral("Неверная метрика: %1").arg(args[6]);
            return false;
        }
    }
    return true;
}

int add(const QStringList& args, bool persistent)
{
    CRoute route;
    QString error;
    if (!parseAdd(args, &route, &error))
        return error.isEmpty() ? usage() : fail(error);
    CPersistentRoutes table;
    // The table is loaded before the kernel is touched, so a refused table stops the command with
    // nothing changed.
    if (persistent && !loadPersistent(&table, true))
        return exitFailed;
    if (KernelRoutes::changesEnabled()) {
        // replace overwrites an existing route to the same network instead of failing.
        error = KernelRoutes::replace(route);
        if (!error.isEmpty())
            return fail(QStringLiteral("Не удалось добавить маршрут: %1").arg(error));
    }
    // Without -p only the kernel changes; the file is never read or written.
    if (!persistent)
        return 0;
    // put replaces an entry with the same destination and mask, so repeating an ADD does not
    // duplicate the line.
    table.put(route);
    return saved(table);
}

int remove(const QStringList& args)
{
    QHostAddress destination;
    if (args.size() != 2)
        return usage();
    if (!Global::parseIp4Address(args[1], &destination))
        return fail(QStringLiteral("Неверный адрес сети: %1").arg(args[1]));
    CPersistentRoutes table;
    if (!loadPersistent(&table, true))
        return exitFailed;
    // Removed only from the in-memory table; the file changes when saved runs.
    const CRouteList persistent = table.remove(destination);
    CRouteList kernel;
    // Takes every kernel route with this destination, whatever its mask or interface.
    for (const CRoute& route : KernelRoutes::active()) {
        if (route.destination == destination)
            kernel << route;
    }
    if (persistent.isEmpty() && kernel.isEmpty())
        return fail(QStringLiteral("Маршрут %1 не найден").arg(args[1]));
    if (KernelRoutes::changesEnabled()) {
        for (const CRoute& route : kernel) {
            const QString error = KernelRoutes::remove(route);
            // Stops at the first kernel failure before saving, so the file still lists the
            // persistent routes.
            if (!error.isEmpty())
                return fail(QStringLiteral("Не удалось удалить маршрут: %1").arg(error));
        }
    }
    // The file is rewritten only when a persistent route was actually removed.
    return persistent.isEmpty() ? 0 : saved(table);
}

int apply()
{
    CPersistentRoutes table;
    if (!loadPersistent(&table, false))
        return exitFailed;
    // Goes on after a failed route so that one route cannot block the rest; the exit code still
    // reports the failure.
    int code = 0;
    for (const CRoute& route : table.routes()) {
        // With kernel changes disabled, every route counts as applied.
        const QString error = KernelRoutes::changesEnabled() ? KernelRoutes::replace(route) : QString();
        if (!error.isEmpty())
            code = fail(QStringLiteral("Не удалось добавить маршрут %1: %2").arg(route.network(), error));
    }
    return code;
}

bool isVerb(const QString& arg, const char* verb)
{
    return arg.compare(QLatin1String(verb), Qt::CaseInsensitive) == 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    Global::startFoundation();
    QStringList args = app.arguments().mid(1);
    // -p is recognized only as the first argument and accepted only with ADD; any other verb
    // combined with it ends in usage.
    const bool persistent = !args.isEmpty() && isVerb(args.first(), "-p");
    if (persistent)
        args.removeFirst();
    if (args.isEmpty())
        return usage();
    // print and apply take no further arguments.
    if (isVerb(args.first(), "print") && args.size() == 1 && !persistent)
        return print();
    if (isVerb(args.first(), "add"))
        return add(args, persistent);
    if (isVerb(args.first(), "delete") && !persistent)
        return remove(args);
    if (isVerb(args.first(), "apply") && args.size() == 1 && !persistent)
        return apply();
    return usage();
}
