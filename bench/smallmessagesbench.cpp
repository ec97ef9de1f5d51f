// Many small messages end to end between two transport daemons over linkNet on
// 127.0.0.1: the messages are queued on A with the steps `ormixClient send` takes,
// then timed from A's start until B holds all of them in input/ and A has recorded
// every delivery.
//
//   smallmessagesbench [--count N] [--kib K] [--fast] [--strace] [--clients] [--keep]
//                      [--line modem|dedicated [--bit-rate B]]
//   smallmessagesbench --client-times [--count N] [--keep]
//
// Defaults: 1000 messages of 1 KiB at the default settings. --line: the daemons talk
// over a simulated serial line of B bit/s (default 115200) instead, two emulated modems
// or a null-modem cable, with the link settings of the serial end-to-end tests; both
// daemons run and the lines are up first, and the messages are queued as with
// --clients. --fast: tick 1 ms and the
// shortest recheck and idle intervals. --strace: count the calls of each daemon with
// strace (fsync/fdatasync, openat, close, inotify_add_watch and all), and the inodes ext4 makes and frees in its calls with perf
// (slows the run; take the rate and the CPU from a run without it). --clients: both
// daemons run first and each message is queued by an `ormixClient send` process of its
// own, one after the other, as a shell loop would; the time runs from the first send
// until every delivery is recorded. --keep keeps the workstations' folder, logs and all.
//
// The sender's calls that waited the longer retry delay of a connection that delivered
// nothing while work was left are counted: a message queued as an idle call ends
// should never meet one.
//
// The disk's speed varies tenfold from run to run, so the run also measures, on the
// same file system before and after the messages, F: one 1 KiB append and fdatasync
// (the median of its samples), and gives the time per message in multiples of F.
//
// The daemons run with ORMIX_STAGE_TIMES set; what they spent per message is printed
// after the rate: busy in the connection's ticks, and within that flushing to the disk,
// waiting for the daemon mutex, and in journal calls (with their own flushes).
//
// --client-times: N messages (default 10,000) queued on a workstation whose daemon
// runs, then the wall time of single `ormixClient send` (one 1 KiB file) and `ormixClient
// status ID` processes, and of `ormixClient --help` (the process start alone, spawned
// the same way), medians of a few runs; --keep keeps the workstations' folder.
#include "coutgoingmessage.h"
#include "cseriallines.h"
#include "cworkstation.h"

#include "globalfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QVector>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

QString queue(CWorkstation& a, const QString& files, int count, int kib)
{
    a.activate();
    for (int i = 0; i < count; ++i) {
        const QString file = QStringLiteral("%1/note%2.txt").arg(files).arg(i);
        if (!E2e::writeFile(file, kib * 1024, quint32(i + 1)))
            return QStringLiteral("cannot write ") + file;
        COutgoingMessage message;
        message.receivers = QStringList { QStringLiteral("Beta") };
        message.files = QStringList { file };
        message.title = QStringLiteral("Сводка %1").arg(i);
        QString warning;
        QString error = message.check();
        if (error.isEmpty())
            error = message.write(&warning);
        if (!error.isEmpty())
            return error;
    }
    return QString();
}

const int FlushSamples = 100;

double median(QVector<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// Appends 1 KiB and waits for fdatasync, samples times, in a file of folder: the time of
// each in milliseconds.
QVector<double> flushSamples(const QString& folder, int samples)
{
    QVector<double> times;
    const QByteArray name = QFile::encodeName(QDir(folder).filePath(QStringLiteral("flushprobe")));
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return times;
    const QByteArray block(1024, 'f');
    for (int i = 0; i < samples; ++i) {
        QElapsedTimer clock;
        clock.start();
        if (::write(fd, block.constData(), size_t(block.size())) != block.size() || ::fdatasync(fd) != 0)
            break;
        times.append(clock.nsecsElapsed() / 1e6);
    }
    ::close(fd);
    ::unlink(name.constData());
    return times;
}

QString loadText()
{
    double load[3] = {};
    if (::getloadavg(load, 3) != 3)
        return QStringLiteral("unknown");
    return QString("%1 %2 %3").arg(load[0], 0, 'f', 2).arg(load[1], 0, 'f', 2).arg(load[2], 0, 'f', 2);
}

// strace counting the calls of a running daemon until it is interrupted.
std::unique_ptr<QProcess> countCalls(qint64 pid, const QString& output)
{
    auto strace = std::make_unique<QProcess>();
    strace->start(QStringLiteral("strace"), { "-f", "-c", "-o", output, "-p", QString::number(pid) });
    strace->waitForStarted(5000);
    QThread::msleep(500); // attached to every thread
    return strace;
}

// The calls strace counted, by name, once it is interrupted.
QHash<QString, qint64> tracedCalls(QProcess* strace, const QString& output)
{
    QHash<QString, qint64> calls;
    if (!strace)
        return calls;
    ::kill(pid_t(strace->processId()), SIGINT);
    strace->waitForFinished(10000);
    const QString text = QString::fromUtf8(E2e::fileBytes(output));
    const QRegularExpression row(QStringLiteral("^\\s*[\\d.]+\\s+[\\d.]+\\s+\\d+\\s+(\\d+)\\s+(?:\\d+\\s+)?(\\w+)$"),
                                 QRegularExpression::MultilineOption);
    for (auto it = row.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        calls[match.captured(2)] += match.captured(1).toLongLong();
    }
    return calls;
}

// perf counting the inodes the file system makes and frees for a running daemon, in
// the daemon's own calls, until it is interrupted.
std::unique_ptr<QProcess> countInodes(qint64 pid, const QString& output)
{
    auto perf = std::make_unique<QProcess>();
    perf->start(QStringLiteral("perf"), { "stat", "-x", ",", "-e", "ext4:ext4_allocate_inode,ext4:ext4_free_inode", "-o", output,
                                          "-p", QString::number(pid) });
    perf->waitForStarted(5000);
    return perf;
}

// "inodes made 8.7, freed 2.0" per message, once perf is interrupted; empty without perf.
QString inodesText(QProcess* perf, const QString& output, int count)
{
    if (!perf)
        return QString();
    ::kill(pid_t(perf->processId()), SIGINT);
    perf->waitForFinished(10000);
    const QString text = QString::fromUtf8(E2e::fileBytes(output));
    const QRegularExpression row(QStringLiteral("^(\\d+),[^,]*,ext4:ext4_(allocate|free)_inode"), QRegularExpression::MultilineOption);
    QHash<QString, qint64> events;
    for (auto it = row.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        events[match.captured(2)] += match.captured(1).toLongLong();
    }
    if (events.isEmpty())
        return QString();
    return QString(", inodes made %1, freed %2")
        .arg(double(events.value("allocate")) / count, 0, 'f', 1)
        .arg(double(events.value("free")) / count, 0, 'f', 1);
}

// "flushes 13.0, openat 111.0, close 130.0" per message.
QString callsText(const QHash<QString, qint64>& calls, int count)
{
    const auto perMessage = [count](qint64 n) { return QString::number(double(n) / count, 'f', 1); };
    return QString("flushes %1, openat %2, close %3, inotify_add_watch %4, all calls %5")
        .arg(perMessage(calls.value("fsync") + calls.value("fdatasync")), perMessage(calls.value("openat")),
             perMessage(calls.value("close")), perMessage(calls.value("inotify_add_watch")), perMessage(calls.value("total")));
}

// The CPU time (user and system, every thread) the process has used so far, in ms;
// -1 when it cannot be read.
double cpuMilliseconds(qint64 pid)
{
    const QByteArray stat = E2e::fileBytes(QStringLiteral("/proc/%1/stat").arg(pid));
    // The fields after the command's name, which ends with the last ')': utime and stime
    // are the 12th and 13th of them.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields.at(11).toLongLong() + fields.at(12).toLongLong()) * 1000.0 / ::sysconf(_SC_CLK_TCK);
}

// The totals the daemon wrote at its end with ORMIX_STAGE_TIMES set, per message:
// "busy 12.3 ms, disk 4.5 ms (2.0), mutex ..." (the count of each stage in brackets).
QString stageTimes(const CWorkstation& station, int count, double* busy)
{
    const QString text = QString::fromUtf8(E2e::fileBytes(station.path(QStringLiteral("daemon.out"))));
    // The last line: an earlier run of the daemon (the start that laid the tree out) wrote one too.
    QRegularExpressionMatchIterator lines = QRegularExpression(QStringLiteral("stage times:(.*)$"),
                                                               QRegularExpression::MultilineOption)
                                                .globalMatch(text);
    QRegularExpressionMatch line;
    while (lines.hasNext())
        line = lines.next();
    if (!line.hasMatch())
        return QStringLiteral("no stage times");
    const QStringList fields = line.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QStringList parts;
    for (int i = 0; i + 2 < fields.size(); i += 3) {
        const double ms = fields.at(i + 1).toDouble() / count;
        if (i == 0)
            *busy = ms;
        parts << QString("%1 %2 ms (%3)").arg(fields.at(i)).arg(ms, 0, 'f', 2).arg(fields.at(i + 2).toDouble() / count, 0, 'f', 1);
    }
    return parts.join(QStringLiteral(", "));
}

QVariantMap fastSettings()
{
    return { { "Details/transportProtocolInterval", 1 },
             { "Details/transportProtocolNewMessagesCheckInterval", 50 },
             { "Details/transportProtocolNothingToSendTimeout", 50 } };
}

// Both workstations installed and configured; empty on success, else what failed.
QString setUp(CWorkstation& a, CWorkstation& b, bool fast)
{
    const QVariantMap settings = fast ? fastSettings() : QVariantMap();
    QString error = a.install();
    if (error.isEmpty())
        error = b.install();
    if (error.isEmpty())
        error = b.configure({ a.asPeer() }, settings);
    if (error.isEmpty())
        error = a.configure({ b.asPeer() }, settings);
    return error;
}

// Every message of A's output recorded as delivered to B and held in B's input/.
bool waitForDeliveries(CWorkstation& a, CWorkstation& b, int count)
{
    const QString beta = Global::filteredName(QStringLiteral("Beta"));
    int done = 0;
    QStringList outputs;
    return E2e::waitFor(
        [&]() {
            if (outputs.size() < count)
                outputs = a.messageFolders("output");
            while (done < outputs.size() && E2e::transmitState(outputs.at(done), beta) == 1)
                ++done;
            return done == count && b.messageFolders("input").size() == count;
        },
        30 * 60 * 1000, 20);
}

// Each message queued by an ormixClient process of its own while the daemons run; the
// wall times of the sends in *sendTimes.
QString sendEach(CWorkstation& a, const QString& files, int count, int kib, QVector<double>* sendTimes)
{
    for (int i = 0; i < count; ++i) {
        const QString file = QStringLiteral("%1/note%2.txt").arg(files).arg(i);
        if (!E2e::writeFile(file, kib * 1024, quint32(i + 1)))
            return QStringLiteral("cannot write ") + file;
        QElapsedTimer clock;
        clock.start();
        CWorkstation::ClientRun run;
        if (a.send({ QStringLiteral("Beta") }, { file }, &run).isEmpty() || run.exitCode != 0)
            return QStringLiteral("ormixClient send failed: ") + run.err;
        sendTimes->append(clock.nsecsElapsed() / 1e6);
    }
    return QString();
}

// The simulated serial line of a run, when it has one.
struct SerialLine
{
    bool used = false;
    CSerialLines::Kind kind = CSerialLines::DedicatedLine;
    int bitRate = 115200;
};

const int SerialBlockSize = 4096;

// Both daemons running over the line, which is up; empty on success, else what failed.
QString setUpOnLine(CSerialLines& lines, CWorkstation& a, CWorkstation& b, bool fast)
{
    if (!lines.start())
        return QStringLiteral("the simulated line did not start");
    QVariantMap settings = CSerialLines::fastLinkSettings();
    if (fast) {
        const QVariantMap more = fastSettings();
        for (auto it = more.begin(); it != more.end(); ++it)
            settings.insert(it.key(), it.value());
    }
    return lines.setUp(a, b, settings, settings, SerialBlockSize);
}

int runMessages(int count, int kib, bool fast, bool trace, bool clients, bool keep, const SerialLine& line)
{
    // The daemons run before anything is queued, so each message is queued as
    // `ormixClient send` queues it, notice to the daemon included.
    clients = clients || line.used;
    QTemporaryDir work;
    work.setAutoRemove(!keep);
    if (keep)
        out() << "kept: " << work.path() << Qt::endl;
    CWorkstation a(QStringLiteral("Alpha"), work.filePath("Alpha"));
    CWorkstation b(QStringLiteral("Beta"), work.filePath("Beta"));
    CSerialLines lines(line.kind, { 1, line.bitRate, 0 });
    // For the daemons only, which a run on a line starts in its set-up.
    if (line.used)
        qputenv("ORMIX_STAGE_TIMES", "1");
    QString error = line.used ? setUpOnLine(lines, a, b, fast) : setUp(a, b, fast);
    qunsetenv("ORMIX_STAGE_TIMES");
    QDir(work.path()).mkpath("files");
    QVector<double> flushTimes = flushSamples(work.path(), FlushSamples);
    QElapsedTimer clock;
    if (error.isEmpty() && !clients)
        error = queue(a, work.filePath("files"), count, kib);
    if (!error.isEmpty()) {
        out() << error << Qt::endl;
        return 1;
    }

    if (!line.used)
        qputenv("ORMIX_STAGE_TIMES", "1"); // for the daemons only: this process has read it already
    if (!line.used && !b.start()) {
        out() << "Beta did not start" << Qt::endl;
        return 1;
    }
    if (!clients)
        clock.start();
    if (!line.used && !a.start()) {
        out() << "Alpha did not start" << Qt::endl;
        return 1;
    }
    std::unique_ptr<QProcess> traceA;
    std::unique_ptr<QProcess> traceB;
    std::unique_ptr<QProcess> inodesA;
    std::unique_ptr<QProcess> inodesB;
    if (trace) {
        traceA = countCalls(a.pid(), work.filePath("strace-a.txt"));
        traceB = countCalls(b.pid(), work.filePath("strace-b.txt"));
        inodesA = countInodes(a.pid(), work.filePath("perf-a.txt"));
        inodesB = countInodes(b.pid(), work.filePath("perf-b.txt"));
    }
    QVector<double> sendTimes;
    if (clients) {
        clock.start();
        error = sendEach(a, work.filePath("files"), count, kib, &sendTimes);
        if (!error.isEmpty()) {
            out() << error << Qt::endl;
            return 1;
        }
    }
    const bool finished = waitForDeliveries(a, b, count);
    const double seconds = clock.elapsed() / 1000.0;
    const QHash<QString, qint64> callsA = tracedCalls(traceA.get(), work.filePath("strace-a.txt"));
    const QHash<QString, qint64> callsB = tracedCalls(traceB.get(), work.filePath("strace-b.txt"));
    const QString madeA = inodesText(inodesA.get(), work.filePath("perf-a.txt"), count);
    const QString madeB = inodesText(inodesB.get(), work.filePath("perf-b.txt"), count);
    const double cpuA = cpuMilliseconds(a.pid());
    const double cpuB = cpuMilliseconds(b.pid());
    a.stop();
    b.stop();
    flushTimes += flushSamples(work.path(), FlushSamples);
    const double flushCost = median(flushTimes);
    out() << QString("%1 messages of %2 KiB, %3 settings%4%5: ")
                 .arg(count).arg(kib).arg(fast ? "fastest" : "default", clients ? ", one ormixClient send each" : "",
                                          !line.used ? QString()
                                                     : QString(", %1 at %2 bit/s")
                                                           .arg(line.kind == CSerialLines::Modems ? "modems" : "dedicated line")
                                                           .arg(line.bitRate));
    if (!finished) {
        out() << QString("not all delivered in %1 s").arg(seconds, 0, 'f', 1) << Qt::endl;
        return 1;
    }
    const double perMessage = seconds * 1000 / count;
    out() << QString("%1 s, %2 messages/s").arg(seconds, 0, 'f', 2).arg(count / seconds, 0, 'f', 1);
    out() << Qt::endl;
    if (trace)
        out() << "calls per message, sender: " << callsText(callsA, count) << madeA << "; receiver: " << callsText(callsB, count)
              << madeB << Qt::endl;
    out() << QString("CPU per message (the whole run, start included): sender %1 ms, receiver %2 ms")
                 .arg(cpuA / count, 0, 'f', 2).arg(cpuB / count, 0, 'f', 2)
          << Qt::endl;
    out() << QString("F (1 KiB append + fdatasync, median of %1): %2 ms; per message %3 ms = %4 F; load %5")
                 .arg(flushTimes.size()).arg(flushCost, 0, 'f', 3).arg(perMessage, 0, 'f', 2)
                 .arg(flushCost > 0 ? perMessage / flushCost : 0, 0, 'f', 1).arg(loadText())
          << Qt::endl;
    if (clients)
        out() << QString("ormixClient send: median %1 ms, longest %2 ms")
                     .arg(median(sendTimes), 0, 'f', 1)
                     .arg(*std::max_element(sendTimes.cbegin(), sendTimes.cend()), 0, 'f', 1)
              << Qt::endl;
    double busyA = 0;
    double busyB = 0;
    out() << "per message, sender: " << stageTimes(a, count, &busyA) << Qt::endl;
    out() << "per message, receiver: " << stageTimes(b, count, &busyB) << Qt::endl;
    out() << QString("per message, neither side busy (ticks, the line): %1 ms").arg(perMessage - busyA - busyB, 0, 'f', 2)
          << Qt::endl;
    out() << "sender's calls delayed after a connection that delivered nothing: "
          << a.logText().count(QStringLiteral("Соединение было бесполезным, хотя имеются данные для передачи")) << Qt::endl;
    return 0;
}

// The median wall time of runs of an ormixClient command, in milliseconds; -1 when one
// failed.
double clientTime(const CWorkstation& station, const QStringList& arguments, int runs)
{
    QVector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        if (station.client(arguments).exitCode != 0)
            return -1;
        times.append(clock.nsecsElapsed() / 1e6);
    }
    return median(times);
}

int runClientTimes(int count, bool keep)
{
    const int runs = 9;
    QTemporaryDir work;
    work.setAutoRemove(!keep);
    CWorkstation a(QStringLiteral("Alpha"), work.filePath("Alpha"));
    CWorkstation b(QStringLiteral("Beta"), work.filePath("Beta"));
    QString error = setUp(a, b, false);
    QDir(work.path()).mkpath("files");
    if (error.isEmpty())
        error = queue(a, work.filePath("files"), count, 1);
    if (!error.isEmpty()) {
        out() << error << Qt::endl;
        return 1;
    }
    if (!a.start()) {
        out() << "Alpha did not start" << Qt::endl;
        return 1;
    }
    const QString file = work.filePath("files/note0.txt");
    QVector<double> sendTimes;
    QString id;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        id = a.send({ QStringLiteral("Beta") }, { file });
        if (id.isEmpty()) {
            out() << "ormixClient send failed" << Qt::endl;
            return 1;
        }
        sendTimes.append(clock.nsecsElapsed() / 1e6);
    }
    const double status = clientTime(a, { QStringLiteral("status"), id }, runs);
    const double start = clientTime(a, { QStringLiteral("--help") }, runs);
    const double flushCost = median(flushSamples(work.path(), FlushSamples));
    a.stop();
    if (keep)
        out() << "kept: " << work.path() << Qt::endl;
    out() << QString("%1 messages queued: ormixClient send of 1 KiB %2 ms, status of the newest %3 ms, --help %4 ms "
                     "(medians of %5); F %6 ms; load %7")
                 .arg(count).arg(median(sendTimes), 0, 'f', 1).arg(status, 0, 'f', 1).arg(start, 0, 'f', 1).arg(runs)
                 .arg(flushCost, 0, 'f', 3).arg(loadText())
          << Qt::endl;
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    // Queuing runs the client's code here, whose log lines are echoed as debug messages;
    // they still reach the log file, only not this console.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    const QStringList arguments = application.arguments();
    auto number = [&arguments](const QString& option, int fallback) {
        const int index = arguments.indexOf(option);
        return index > 0 ? arguments.value(index + 1).toInt() : fallback;
    };
    if (arguments.contains("--client-times"))
        return runClientTimes(number("--count", 10000), arguments.contains("--keep"));
    SerialLine line;
    const int lineIndex = arguments.indexOf("--line");
    line.used = lineIndex > 0;
    line.kind = arguments.value(lineIndex + 1) == QLatin1String("modem") ? CSerialLines::Modems : CSerialLines::DedicatedLine;
    line.bitRate = number("--bit-rate", line.bitRate);
    return runMessages(number("--count", 1000), number("--kib", 1), arguments.contains("--fast"),
                       arguments.contains("--strace"), arguments.contains("--clients"), arguments.contains("--keep"), line);
}
