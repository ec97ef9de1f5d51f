// Many small messages end to end between two transport daemons over linkNet on
// 127.0.0.1: the messages are queued on A with the steps `ormixClient send` takes,
// then timed from A's start until B holds all of them in input/ and A has recorded
// every delivery.
//
//   smallmessagesbench [--count N] [--kib K] [--fast] [--strace]
//
// Defaults: 1000 messages of 1 KiB at the default settings. --fast: tick 1 ms and the
// shortest recheck and idle intervals. --strace: count fsync/fdatasync of each daemon
// with strace (slows the run; take the rate from a run without it).
//
// The daemons run with ORMIX_STAGE_TIMES set; what they spent per message is printed
// after the rate: busy in the connection's ticks, and within that flushing to the disk,
// waiting for the daemon mutex, and in journal calls (with their own flushes).
#include "coutgoingmessage.h"
#include "cworkstation.h"

#include "globalfiles.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <csignal>
#include <memory>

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

// strace counting the flushes of a running daemon until it is interrupted.
std::unique_ptr<QProcess> countFlushes(qint64 pid, const QString& output)
{
    auto strace = std::make_unique<QProcess>();
    strace->start(QStringLiteral("strace"), { "-f", "-c", "-e", "trace=fsync,fdatasync", "-o", output, "-p",
                                              QString::number(pid) });
    strace->waitForStarted(5000);
    QThread::msleep(500); // attached to every thread
    return strace;
}

qint64 flushes(QProcess* strace, const QString& output)
{
    if (!strace)
        return -1;
    ::kill(pid_t(strace->processId()), SIGINT);
    strace->waitForFinished(10000);
    const QString text = QString::fromUtf8(E2e::fileBytes(output));
    qint64 calls = 0;
    const QRegularExpression row(QStringLiteral("^\\s*[\\d.]+\\s+[\\d.]+\\s+\\d+\\s+(\\d+)\\s+(?:\\d+\\s+)?(fsync|fdatasync)$"),
                                 QRegularExpression::MultilineOption);
    for (auto it = row.globalMatch(text); it.hasNext();)
        calls += it.next().captured(1).toLongLong();
    return calls;
}

// The totals the daemon wrote at its end with ORMIX_STAGE_TIMES set, per message:
// "busy 12.3 ms, disk 4.5 ms (2.0), mutex ..." (the count of each stage in brackets).
QString stageTimes(const CWorkstation& station, int count, double* busy)
{
    const QString text = QString::fromUtf8(E2e::fileBytes(station.path(QStringLiteral("daemon.out"))));
    const QRegularExpressionMatch line = QRegularExpression(QStringLiteral("stage times:(.*)$"),
                                                            QRegularExpression::MultilineOption)
                                             .match(text);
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

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    auto number = [&arguments](const QString& option, int fallback) {
        const int index = arguments.indexOf(option);
        return index > 0 ? arguments.value(index + 1).toInt() : fallback;
    };
    const int count = number("--count", 1000);
    const int kib = number("--kib", 1);
    const bool fast = arguments.contains("--fast");
    const bool trace = arguments.contains("--strace");

    QTemporaryDir work;
    CWorkstation a(QStringLiteral("Alpha"), work.filePath("Alpha"));
    CWorkstation b(QStringLiteral("Beta"), work.filePath("Beta"));
    QVariantMap settings;
    if (fast) {
        settings = { { "Details/transportProtocolInterval", 1 },
                     { "Details/transportProtocolNewMessagesCheckInterval", 50 },
                     { "Details/transportProtocolNothingToSendTimeout", 50 } };
    }
    QString error = a.install();
    if (error.isEmpty())
        error = b.install();
    if (error.isEmpty())
        error = b.configure({ a.asPeer() }, settings);
    if (error.isEmpty())
        error = a.configure({ b.asPeer() }, settings);
    QDir(work.path()).mkpath("files");
    if (error.isEmpty())
        error = queue(a, work.filePath("files"), count, kib);
    if (!error.isEmpty()) {
        out() << error << Qt::endl;
        return 1;
    }

    qputenv("ORMIX_STAGE_TIMES", "1"); // for the daemons only: this process has read it already
    if (!b.start()) {
        out() << "Beta did not start" << Qt::endl;
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    if (!a.start()) {
        out() << "Alpha did not start" << Qt::endl;
        return 1;
    }
    std::unique_ptr<QProcess> traceA;
    std::unique_ptr<QProcess> traceB;
    if (trace) {
        traceA = countFlushes(a.pid(), work.filePath("strace-a.txt"));
        traceB = countFlushes(b.pid(), work.filePath("strace-b.txt"));
    }
    const QString beta = Global::filteredName(QStringLiteral("Beta"));
    const QStringList outputs = a.messageFolders("output");
    int done = 0;
    const bool finished = E2e::waitFor(
        [&]() {
            while (done < outputs.size() && E2e::transmitState(outputs.at(done), beta) == 1)
                ++done;
            return done == outputs.size() && b.messageFolders("input").size() == count;
        },
        30 * 60 * 1000, 20);
    const double seconds = clock.elapsed() / 1000.0;
    const qint64 flushesA = flushes(traceA.get(), work.filePath("strace-a.txt"));
    const qint64 flushesB = flushes(traceB.get(), work.filePath("strace-b.txt"));
    a.stop();
    b.stop();
    out() << QString("%1 messages of %2 KiB, %3 settings: ").arg(count).arg(kib).arg(fast ? "fastest" : "default");
    if (!finished) {
        out() << QString("only %1 delivered in %2 s").arg(done).arg(seconds, 0, 'f', 1) << Qt::endl;
        return 1;
    }
    out() << QString("%1 s, %2 messages/s").arg(seconds, 0, 'f', 2).arg(count / seconds, 0, 'f', 1);
    if (trace)
        out() << QString("; flushes per message: sender %1, receiver %2")
                     .arg(double(flushesA) / count, 0, 'f', 1).arg(double(flushesB) / count, 0, 'f', 1);
    out() << Qt::endl;
    double busyA = 0;
    double busyB = 0;
    out() << "per message, sender: " << stageTimes(a, count, &busyA) << Qt::endl;
    out() << "per message, receiver: " << stageTimes(b, count, &busyB) << Qt::endl;
    out() << QString("per message, neither side busy (ticks, loopback): %1 ms")
                 .arg(seconds * 1000 / count - busyA - busyB, 0, 'f', 2)
          << Qt::endl;
    return 0;
}
