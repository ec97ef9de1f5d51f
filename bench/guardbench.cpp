// Measures ormixGuard under attack by another account (nobody, through setpriv; run as
// root): the request latency of a legitimate client (a fresh connection, handshake and
// one request) without an attack and while 1,000 hostile connections keep coming, and
// the daemon's peak resident memory while 16 connections each send a 64 MiB frame
// before any hello. The daemon runs as "ormixGuard dev" with 1024 descriptors in a
// temporary installation.
//
//   guardbench [requests]   (default 50)
//
// With "unfinished": the daemon's peak resident memory while 10 connections of one
// account, each past its handshake, announce a 64 MiB frame and send 60 MB of it, and
// how long another account's request takes meanwhile.
//
//   guardbench unfinished
//
// With "journal": how long another account's request (a fresh connection, handshake
// and one request, waited for up to a minute) takes while nobody, of level 0, has its
// journal made an endless view with a trigger of its own, or holds an exclusive lock on
// it, and four connections of its ask for statuses in that journal without pause; and
// how many of those were answered meanwhile.
//
//   guardbench journal [view|lock]   (default view)
//
// With "archive": the daemon's peak resident memory and the time of a logs export
// with a 1.5 GB sparse log in level 0's log folder, then of one with 180 MB of logs,
// and how long another client's request takes while that export runs.
//
//   guardbench archive
//
// With "removal", how long a request of another connection waits while nobody has the
// daemon remove a folder chain of each depth that it made in its own level: the time
// of the removal, its result, and the median and longest wait of the requests this
// process sends one after another on a connection of its own meanwhile.
//
//   guardbench removal [depth...]   (default 19000 4096)
#include "cattackprocess.h"
#include "cipcprotocol.h"
#include "cjournalschema.h"
#include "cpacketjournalmessagestatus.h"
#include "cpacketexportlogs.h"
#include "cpacketremovedir.h"
#include "cpacketremovefile.h"
#include "cpacketresult.h"
#include "csecuritytestclient.h"
#include "ctestinstallation.h"
#include "globalpaths.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTextStream>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <csignal>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

QTextStream out(stdout);

void stay(int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds) {
        QCoreApplication::processEvents();
        QThread::msleep(2);
    }
}

// Keeps count connections coming: every one the daemon closes is opened again.
int attackFlood(quint16 port, int count, int lifetime)
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < count; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < lifetime) {
        QCoreApplication::processEvents();
        for (auto& socket : sockets) {
            if (socket->state() == QAbstractSocket::UnconnectedState)
                socket->connectToHost(QHostAddress::LocalHost, port);
        }
        QThread::msleep(2);
    }
    return 0;
}

// Each connection announces a 64 MiB frame and sends it.
int attackFrames(quint16 port, int count, int lifetime)
{
    const int size = 64 << 20;
    QByteArray frame(size + 4, '\0');
    qToBigEndian<quint32>(quint32(size), frame.data());
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < count; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, port);
        if (sockets.back()->waitForConnected(5000))
            sockets.back()->write(frame);
    }
    stay(lifetime);
    return 0;
}

// Each connection passes the handshake, announces a 64 MiB frame and sends 60 MB of it.
int attackUnfinished(quint16 port, const QString& bin, int count, int lifetime)
{
    Global::setApplicationDirOverride(bin);
    const int sent = 60 * 1000 * 1000;
    QByteArray frame(4 + sent, '\0');
    qToBigEndian<quint32>(quint32(64 << 20), frame.data());
    std::vector<std::unique_ptr<CSecurityTestClient>> clients;
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<CSecurityTestClient>();
        if (client->connectTo(port) && client->handshake(bin, 0))
            clients.push_back(std::move(client));
    }
    for (auto& client : clients)
        client->sendRaw(frame);
    out << clients.size() << " connections sending" << Qt::endl;
    stay(lifetime);
    return 0;
}

// The journal of level 0 as nobody makes it ("view" or "lock"), kept for the time.
int attackJournal(const QString& kind, const QString& path, int lifetime)
{
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    database.setDatabaseName(path);
    QSqlQuery query(database);
    bool made = database.open();
    QStringList statements;
    if (kind == QLatin1String("view")) {
        statements << QStringLiteral("CREATE VIEW inputMessages AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                     "SELECT x AS id, 'm1' AS messageId, '' AS statuses, '' AS statusesLast FROM c")
                   << QStringLiteral("CREATE TRIGGER spin INSTEAD OF UPDATE ON inputMessages BEGIN SELECT 1; END");
    } else {
        for (const CJournalSchema::Statement& statement : CJournalSchema::statements())
            statements << QString::fromUtf8(statement.sql);
        statements << QStringLiteral("BEGIN EXCLUSIVE");
    }
    for (const QString& statement : qAsConst(statements))
        made = made && query.exec(statement);
    out << (made ? "journal ready" : "no journal") << Qt::endl;
    QThread::msleep(ulong(lifetime));
    return 0;
}

bool inputEnded()
{
    pollfd input { STDIN_FILENO, POLLIN, 0 };
    char byte;
    return ::poll(&input, 1, 0) > 0 && ::read(STDIN_FILENO, &byte, 1) <= 0;
}

// count connections, each asking for a status of level 0 one request after another
// until the input ends; then how many were answered, and how many of those refused.
int attackStatuses(quint16 port, const QString& bin, int count)
{
    Global::setApplicationDirOverride(bin);
    std::vector<std::unique_ptr<CSecurityTestClient>> clients;
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<CSecurityTestClient>();
        if (client->connectTo(port) && client->handshake(bin, 0))
            clients.push_back(std::move(client));
    }
    CPacketJournalMessageStatus request;
    request.tableName = QStringLiteral("inputMessages");
    request.messageId = QStringLiteral("m1");
    request.status = QStringLiteral(" new");
    for (auto& client : clients)
        client->send(request);
    int answered = 0;
    int refused = 0;
    while (!inputEnded()) {
        for (auto& client : clients) {
            const std::unique_ptr<CIpcPacket> answer = client->receive(10);
            if (!answer)
                continue;
            ++answered;
            refused += static_cast<const CPacketResult&>(*answer).error.isEmpty() ? 0 : 1;
            client->send(request);
        }
    }
    out << clients.size() << " connections of level 0: " << answered << " status requests answered meanwhile, " << refused
        << " of them refused" << Qt::endl;
    return 0;
}

// The attack runs as nobody, as a local user without rights would.
QStringList attackArguments(const QStringList& arguments)
{
    return QStringList { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                         QCoreApplication::applicationFilePath(), QStringLiteral("attack") }
        + arguments;
}

qint64 peakResidentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// One fresh connection, its handshake and one request: milliseconds, or -1 when no
// handshake; the request's result into result. The hello has no answer of its own:
// the request's answer shows it was taken, so the client does not wait to see whether
// the daemon hangs up after it.
qint64 timedRequest(quint16 port, const QString& bin, const CIpcPacket& request, int timeoutMs, QString* result)
{
    QElapsedTimer clock;
    clock.start();
    CSecurityTestClient client;
    if (!client.connectTo(port) || !client.handshake(bin, 0))
        return -1;
    *result = client.request(request, timeoutMs);
    return clock.elapsed();
}

// The time of a removal of a missing file, or -1 when it failed within the wait.
qint64 servedRequest(quint16 port, const QString& bin, const QString& missing, int timeoutMs = CSecurityTestClient::WaitMs)
{
    CPacketRemoveFile request;
    request.path = missing;
    QString result;
    const qint64 time = timedRequest(port, bin, request, timeoutMs, &result);
    return result.isEmpty() ? time : -1;
}

// The times of that many requests, each on a fresh connection; -1 for a failed one.
std::vector<qint64> servedRequests(int requests, quint16 port, const QString& bin, const QString& missing,
                                   int timeoutMs = CSecurityTestClient::WaitMs)
{
    std::vector<qint64> times;
    for (int i = 0; i < requests; ++i)
        times.push_back(servedRequest(port, bin, missing, timeoutMs));
    return times;
}

void report(const QString& when, std::vector<qint64> times)
{
    const auto failed = std::count(times.begin(), times.end(), -1);
    times.erase(std::remove(times.begin(), times.end(), -1), times.end());
    std::sort(times.begin(), times.end());
    out << "Legitimate hello and request " << when << ": " << times.size() << " served, " << failed << " failed";
    if (!times.empty())
        out << ", median " << times[times.size() / 2] << " ms, max " << times.back() << " ms";
    out << Qt::endl;
}

// "ormixGuard dev" with 1024 descriptors in the tree, whose level 0 nobody's group
// writes and whose IPC key every user reads; its port, once it serves a request.
quint16 startGuard(const CTestInstallation& tree, QProcess& guard)
{
    ::chmod(QFile::encodeName(tree.root()).constData(), 0755);
    for (int level = 0; level <= 3; ++level)
        QDir(tree.root()).mkpath(QStringLiteral("data/%1/log").arg(level));
    const QByteArray levelZero = QFile::encodeName(tree.path(QStringLiteral("data/0")));
    ::chown(levelZero.constData(), 0, 65534);
    ::chmod(levelZero.constData(), 0770);
    const quint16 port = freePort();
    tree.writeSetting(QStringLiteral("Ports/securityDaemonIpc"), port);
    tree.writeSetting(QStringLiteral("Ports/singleAppIpcPort"), freePort());
    CIpcProtocol::protectHash(QByteArray());
    ::chmod(QFile::encodeName(tree.path(QStringLiteral("settings/ipc.key"))).constData(), 0644);
    const QString guardPath = tree.path(QStringLiteral("bin/ormixGuard"));
    QFile::copy(QStringLiteral(ORMIX_GUARD_PATH), guardPath);
    guard.start(QStringLiteral("prlimit"), { QStringLiteral("--nofile=1024"), QStringLiteral("--"), guardPath, QStringLiteral("dev") });
    guard.waitForStarted(5000);
    const QString missing = tree.path(QStringLiteral("data/0/missing"));
    QElapsedTimer ready;
    ready.start();
    while (servedRequest(port, tree.binDir(), missing) < 0 && ready.elapsed() < 10000)
        QThread::msleep(50);
    return port;
}

void stopGuard(QProcess& guard)
{
    ::kill(pid_t(guard.processId()), SIGTERM);
    guard.waitForFinished(5000);
}

int bench(int requests)
{
    CTestInstallation tree;
    QProcess guard;
    const quint16 port = startGuard(tree, guard);
    const QString missing = tree.path(QStringLiteral("data/0/missing"));

    report(QStringLiteral("without an attack"), servedRequests(requests, port, tree.binDir(), missing));
    CAttackProcess flood(QStringLiteral("setpriv"),
                         attackArguments({ QStringLiteral("flood"), QString::number(port), QStringLiteral("1000"), QStringLiteral("600000") }));
    stay(2000);
    const std::vector<qint64> times = servedRequests(requests, port, tree.binDir(), missing);
    flood.end();
    report(QStringLiteral("during a flood of 1000 connections"), times);

    const qint64 before = peakResidentKiB(guard.processId());
    CAttackProcess frames(QStringLiteral("setpriv"),
                          attackArguments({ QStringLiteral("frames"), QString::number(port), QStringLiteral("16"), QStringLiteral("5000") }));
    frames.waitForFinished(30000);
    frames.end();
    out << "Peak resident memory: " << before / 1024 << " MB before, " << peakResidentKiB(guard.processId()) / 1024
        << " MB after 16 frames of 64 MiB" << Qt::endl;
    stopGuard(guard);
    return 0;
}

int benchUnfinished()
{
    CTestInstallation tree;
    QProcess guard;
    const quint16 port = startGuard(tree, guard);
    const qint64 before = peakResidentKiB(guard.processId());
    CAttackProcess attack(QStringLiteral("setpriv"), attackArguments({ QStringLiteral("unfinished"), QString::number(port),
                                                                       tree.binDir(), QStringLiteral("10"),
                                                                       QStringLiteral("20000") }));
    stay(10000);
    const qint64 other = servedRequest(port, tree.binDir(), tree.path(QStringLiteral("data/0/missing")));
    attack.waitForFinished(30000);
    out << "Peak resident memory: " << before / 1024 << " MB before, " << peakResidentKiB(guard.processId()) / 1024
        << " MB after 10 connections each holding 60 MB of an unfinished frame; another account's hello and request "
           "meanwhile: "
        << other << " ms" << Qt::endl;
    stopGuard(guard);
    return 0;
}

int benchJournal(const QString& kind)
{
    CTestInstallation tree;
    QProcess guard;
    const quint16 port = startGuard(tree, guard);
    const QString journal = tree.path(QStringLiteral("data/0/journals_2.2.db"));
    CAttackProcess holder(QStringLiteral("setpriv"), attackArguments({ QStringLiteral("journal"), kind, journal, QStringLiteral("90000") }));
    stay(2000);
    CAttackProcess statuses(QStringLiteral("setpriv"), attackArguments({ QStringLiteral("statuses"), QString::number(port),
                                                                         tree.binDir(), QStringLiteral("4") }));
    stay(2000);
    const std::vector<qint64> times = servedRequests(5, port, tree.binDir(), tree.path(QStringLiteral("data/0/missing")), 60000);
    statuses.finish(5000);
    report(kind == QLatin1String("view") ? QStringLiteral("while level 0's journal is an endless view read by 4 connections")
                                         : QStringLiteral("while level 0's journal is locked and read by 4 connections"),
           times);
    stopGuard(guard);
    return 0;
}

// One export on a connection of its own; its time in milliseconds and its report.
qint64 timedExport(quint16 port, const QString& bin, const QString& archive, QString* report)
{
    CPacketExportLogs request;
    request.path = archive;
    const qint64 time = timedRequest(port, bin, request, 600000, report);
    *report = report->trimmed().replace(QLatin1Char('\n'), QStringLiteral(" | "));
    return time;
}

bool writeNoise(const QString& path, qint64 size)
{
    QFile noise(QStringLiteral("/dev/urandom"));
    QFile file(path);
    return noise.open(QIODevice::ReadOnly) && file.open(QIODevice::WriteOnly) && file.write(noise.read(size)) == size;
}

int benchArchive()
{
    CTestInstallation tree;
    QProcess guard;
    const quint16 port = startGuard(tree, guard);
    const QString archive = tree.path(QStringLiteral("data/0/logs.ormix"));
    QFile sparse(tree.path(QStringLiteral("data/0/log/ormixRelay_root_2026.01.01.log")));
    sparse.open(QIODevice::WriteOnly);
    sparse.resize(qint64(1536) << 20);
    sparse.close();
    qint64 before = peakResidentKiB(guard.processId());
    QString report;
    qint64 time = timedExport(port, tree.binDir(), archive, &report);
    out << "Export with a 1.5 GB sparse log: " << time << " ms, peak resident memory " << before / 1024 << " MB before, "
        << peakResidentKiB(guard.processId()) / 1024 << " MB after" << Qt::endl
        << "  report: " << report << Qt::endl;

    sparse.remove();
    for (int i = 0; i < 6; ++i)
        writeNoise(tree.path(QStringLiteral("data/0/log/noise%1.log").arg(i)), 30 << 20);
    before = peakResidentKiB(guard.processId());
    std::thread exporter([&] { time = timedExport(port, tree.binDir(), archive, &report); });
    QThread::msleep(500);
    const qint64 other = servedRequest(port, tree.binDir(), tree.path(QStringLiteral("data/0/missing")));
    exporter.join();
    out << "Export of 180 MB of logs: " << time << " ms, peak resident memory " << before / 1024 << " MB before, "
        << peakResidentKiB(guard.processId()) / 1024 << " MB after; another client's hello and request meanwhile: "
        << other << " ms" << Qt::endl;
    stopGuard(guard);
    return 0;
}

// As nobody: the chain, then its removal; prints the milliseconds and the result.
int attackRemoval(quint16 port, const QString& bin, const QString& path, int depth)
{
    Global::setApplicationDirOverride(bin);
    if (!makeFolderChain(path, depth)) {
        out << "no chain" << Qt::endl;
        return 1;
    }
    CSecurityTestClient client;
    if (!client.connectTo(port) || !client.handshake(bin, 0))
        return 1;
    QElapsedTimer clock;
    clock.start();
    CPacketRemoveDir request;
    request.path = path;
    client.send(request);
    const std::unique_ptr<CIpcPacket> result = client.receive(600000);
    out << clock.elapsed() << " ms, " << (result ? static_cast<const CPacketResult&>(*result).error : QStringLiteral("no answer"))
        << Qt::endl;
    return 0;
}

// The waits of requests sent one after another on one connection until the remover ends.
std::vector<qint64> waitsDuring(QProcess& remover, quint16 port, const QString& bin, const QString& missing)
{
    std::vector<qint64> waits;
    CSecurityTestClient client;
    if (!client.connectTo(port) || !client.handshake(bin, 0))
        return waits;
    CPacketRemoveFile request;
    request.path = missing;
    while (remover.state() != QProcess::NotRunning) {
        QElapsedTimer clock;
        clock.start();
        client.send(request);
        if (!client.receive(600000))
            break;
        waits.push_back(clock.elapsed());
        remover.waitForFinished(5);
    }
    return waits;
}

int benchRemoval(const QList<int>& depths)
{
    CTestInstallation tree;
    QProcess guard;
    const quint16 port = startGuard(tree, guard);
    const QString missing = tree.path(QStringLiteral("data/0/missing"));

    for (int depth : depths) {
        const QString chain = tree.path(QStringLiteral("data/0/chain%1").arg(depth));
        QProcess remover;
        remover.start(QStringLiteral("setpriv"),
                      { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                        QCoreApplication::applicationFilePath(), QStringLiteral("attack"), QStringLiteral("removal"),
                        QString::number(port), tree.binDir(), chain, QString::number(depth) });
        remover.waitForStarted(5000);
        std::vector<qint64> waits = waitsDuring(remover, port, tree.binDir(), missing);
        remover.waitForFinished(600000);
        std::sort(waits.begin(), waits.end());
        out << "Chain of " << depth << " folders: removal " << QString::fromUtf8(remover.readAllStandardOutput()).trimmed()
            << "; " << waits.size() << " requests of another connection meanwhile";
        if (!waits.empty())
            out << ", median wait " << waits[waits.size() / 2] << " ms, longest " << waits.back() << " ms";
        out << Qt::endl;
        QProcess::execute(QStringLiteral("rm"), { QStringLiteral("-rf"), chain });
    }
    stopGuard(guard);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.value(1) == QLatin1String("attack") && arguments.value(2) == QLatin1String("removal") && arguments.size() == 7)
        return attackRemoval(quint16(arguments.at(3).toUInt()), arguments.at(4), arguments.at(5), arguments.at(6).toInt());
    if (arguments.value(1) == QLatin1String("removal")) {
        QList<int> depths;
        for (const QString& depth : arguments.mid(2))
            depths.append(depth.toInt());
        return benchRemoval(depths.isEmpty() ? QList<int> { 19000, 4096 } : depths);
    }
    if (arguments.value(1) == QLatin1String("attack") && arguments.value(2) == QLatin1String("unfinished") && arguments.size() == 7)
        return attackUnfinished(quint16(arguments.at(3).toUInt()), arguments.at(4), arguments.at(5).toInt(), arguments.at(6).toInt());
    if (arguments.value(1) == QLatin1String("unfinished"))
        return benchUnfinished();
    if (arguments.value(1) == QLatin1String("attack") && arguments.value(2) == QLatin1String("journal") && arguments.size() == 6)
        return attackJournal(arguments.at(3), arguments.at(4), arguments.at(5).toInt());
    if (arguments.value(1) == QLatin1String("attack") && arguments.value(2) == QLatin1String("statuses") && arguments.size() == 6)
        return attackStatuses(quint16(arguments.at(3).toUInt()), arguments.at(4), arguments.at(5).toInt());
    if (arguments.value(1) == QLatin1String("journal"))
        return benchJournal(arguments.value(2, QStringLiteral("view")));
    if (arguments.value(1) == QLatin1String("attack") && arguments.size() == 6) {
        const quint16 port = quint16(arguments.at(3).toUInt());
        if (arguments.at(2) == QLatin1String("flood"))
            return attackFlood(port, arguments.at(4).toInt(), arguments.at(5).toInt());
        if (arguments.at(2) == QLatin1String("frames"))
            return attackFrames(port, arguments.at(4).toInt(), arguments.at(5).toInt());
        return 2;
    }
    if (arguments.value(1) == QLatin1String("archive"))
        return benchArchive();
    return bench(arguments.size() > 1 ? arguments.at(1).toInt() : 50);
}
