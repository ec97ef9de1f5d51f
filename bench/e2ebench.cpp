// One large attachment end to end between two transport daemons over linkNet on
// 127.0.0.1, beside a plain TCP copy of the same file between two processes.
//
//   e2ebench [--mib N] [--fast] [--keep]
//
// --fast sets the quickest pacing the settings allow (tick 1 ms, 4096 KiB blocks, a
// look for new messages every 50 ms);
// without it the daemons run at their defaults (tick 10 ms, 256 KiB blocks). The
// daemons talk through forwarding proxies that count the bytes on the wire; the peak
// resident sets are the daemons' VmHWM when the delivery is recorded.
#include "cworkstation.h"
#include "cwireproxy.h"

#include "globalfiles.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

namespace {

const int ChunkSize = 256 * 1024;

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

// The receiving process of the plain copy: takes one connection, writes what comes to
// the file and flushes it to disk, as a daemon's receiver does at the end.
int tcpReceive(quint16 port, const QString& path)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, port))
        return 1;
    std::puts("listening");
    std::fflush(stdout);
    if (!server.waitForNewConnection(60000))
        return 2;
    QTcpSocket* socket = server.nextPendingConnection();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 3;
    // One buffer for the whole copy: a new array per read would cost more than the copy.
    QByteArray buffer(ChunkSize, Qt::Uninitialized);
    while (socket->state() == QAbstractSocket::ConnectedState || socket->bytesAvailable() > 0) {
        if (socket->bytesAvailable() == 0 && !socket->waitForReadyRead(30000))
            break;
        const qint64 count = socket->read(buffer.data(), buffer.size());
        if (count > 0 && file.write(buffer.constData(), count) != count)
            return 4;
    }
    file.flush();
    fdatasync(file.handle());
    return 0;
}

int tcpSend(quint16 port, const QString& path)
{
    QFile file(path);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!file.open(QIODevice::ReadOnly) || !socket.waitForConnected(10000))
        return 1;
    while (!file.atEnd()) {
        socket.write(file.read(ChunkSize));
        while (socket.bytesToWrite() > 4 * ChunkSize)
            socket.waitForBytesWritten(10000);
    }
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(10000)) {
    }
    socket.disconnectFromHost();
    return 0;
}

// Seconds for the plain copy of the file into copy, from the sender's start to the
// receiver's end; through the proxy when one is given. -1 on failure.
double plainCopy(const QString& file, const QString& copy, bool throughProxy)
{
    const quint16 port = freePort();
    QProcess receiver;
    receiver.start(QCoreApplication::applicationFilePath(), { "--tcp-receive", QString::number(port), copy });
    if (!receiver.waitForReadyRead(10000))
        return -1;
    std::unique_ptr<CWireProxy> proxy;
    if (throughProxy)
        proxy = std::make_unique<CWireProxy>(port);
    QElapsedTimer clock;
    clock.start();
    QProcess sender;
    sender.start(QCoreApplication::applicationFilePath(),
                 { "--tcp-send", QString::number(proxy ? proxy->port() : port), file });
    const bool done = sender.waitForFinished(600000) && receiver.waitForFinished(600000);
    const double seconds = clock.elapsed() / 1000.0;
    if (!done || receiver.exitCode() != 0 || E2e::sha256(copy) != E2e::sha256(file))
        return -1;
    return seconds;
}

// The phases of a transfer as the proxies see the bytes from A to B (whichever side
// called), on the clock of the whole run: the first MiB of the attachment, its last byte.
class CLineWatch
{
public:
    CLineWatch(const QElapsedTimer& clock, qint64 size)
        : m_clock(clock)
        , m_size(size)
    {
    }
    bool see(qint64 forwarded)
    {
        if (m_startMs < 0 && forwarded >= Mib) {
            m_startMs = m_clock.elapsed();
            m_startBytes = forwarded;
        }
        if (m_endMs < 0 && m_startMs >= 0 && forwarded >= m_size)
            m_endMs = m_clock.elapsed();
        return m_endMs >= 0;
    }
    double startSeconds() const { return m_startMs / 1000.0; }
    double endSeconds() const { return m_endMs / 1000.0; }
    // The rate from the first MiB to the last byte: the pace of the line alone.
    double lineRate() const { return (m_size - m_startBytes) / ((m_endMs - m_startMs) / 1000.0); }

private:
    static const qint64 Mib = 1 << 20;
    const QElapsedTimer& m_clock;
    qint64 m_size;
    qint64 m_startBytes = 0;
    qint64 m_startMs = -1;
    qint64 m_endMs = -1;
};

struct DaemonRun
{
    double seconds = -1;
    double queuedSeconds = -1; // ormixClient has put the message into the store
    double lineStartSeconds = -1; // the first MiB of the attachment on the wire
    double lineEndSeconds = -1; // the last byte of the attachment on the wire
    double lineRate = 0;        // bytes a second from the first MiB of the attachment to its end
    double wirePerPayload = 0;
    qint64 peakA = -1;
    qint64 peakB = -1;
    QString error;
};

DaemonRun daemonsRun(const QString& file, qint64 size, bool fast, const QString& root)
{
    DaemonRun run;
    CWorkstation a(QStringLiteral("Alpha"), root.isEmpty() ? QString() : root + "/Alpha");
    CWorkstation b(QStringLiteral("Beta"), root.isEmpty() ? QString() : root + "/Beta");
    CWireProxy toB(b.linkPort());
    CWireProxy toA(a.linkPort());
    QVariantMap settings;
    if (fast)
        settings = { { "Details/transportProtocolInterval", 1 }, { "blockSizeKb", 4096 },
                     { "Details/transportProtocolNewMessagesCheckInterval", 50 } };
    for (CWorkstation* station : { &a, &b }) {
        run.error = station->install();
        if (!run.error.isEmpty())
            return run;
    }
    run.error = a.configure({ { b.name(), toB.port(), QString() } }, settings);
    if (run.error.isEmpty())
        run.error = b.configure({ { a.name(), toA.port(), QString() } }, settings);
    if (!run.error.isEmpty())
        return run;
    if (!b.start() || !a.start()) {
        run.error = QStringLiteral("a daemon did not start (see daemon.out and data/0/log of its tree)");
        return run;
    }
    QElapsedTimer clock;
    clock.start();
    CWorkstation::ClientRun sent;
    const QString id = a.send({ b.name() }, { file }, &sent);
    run.queuedSeconds = clock.elapsed() / 1000.0;
    const QString folder = a.findMessage(QStringLiteral("output"), id);
    const QString receiver = Global::filteredName(b.name());
    CLineWatch lineWatch(clock, size);
    const int limitMs = int(qMax<qint64>(120000, size / 1000)); // at least 1 MB/s
    if (folder.isEmpty()) {
        run.error = QStringLiteral("ormixClient send failed: ") + sent.err;
    } else if (!E2e::waitFor([&]() { return lineWatch.see(toB.bytesForward() + toA.bytesBackward()) && E2e::transmitState(folder, receiver) == 1; },
                             limitMs, 2)) {
        run.error = QStringLiteral("no delivery within %1 s").arg(limitMs / 1000);
    } else {
        run.seconds = clock.elapsed() / 1000.0;
        run.lineStartSeconds = lineWatch.startSeconds();
        run.lineEndSeconds = lineWatch.endSeconds();
        run.lineRate = lineWatch.lineRate();
        run.peakA = E2e::peakRssKb(a.pid());
        run.peakB = E2e::peakRssKb(b.pid());
        run.wirePerPayload = double(toB.bytesForward() + toB.bytesBackward() + toA.bytesForward()
                                    + toA.bytesBackward())
                             / double(size);
        const QString input = b.findMessage(QStringLiteral("input"), id);
        const QString name = QFileInfo(file).fileName();
        if (E2e::sha256(QDir(input).filePath("files/" + name)) != E2e::sha256(file))
            run.error = QStringLiteral("the received attachment differs");
    }
    a.stop();
    b.stop();
    return run;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.value(1) == "--tcp-receive")
        return tcpReceive(quint16(arguments.value(2).toUInt()), arguments.value(3));
    if (arguments.value(1) == "--tcp-send")
        return tcpSend(quint16(arguments.value(2).toUInt()), arguments.value(3));
    const int index = arguments.indexOf("--mib");
    const qint64 mib = index > 0 ? arguments.value(index + 1).toLongLong() : 100;
    const bool fast = arguments.contains("--fast");
    QTemporaryDir work;
    work.setAutoRemove(!arguments.contains("--keep"));
    const qint64 size = mib << 20;
    const QString file = work.filePath("payload.bin");
    if (!E2e::writeFile(file, size)) {
        out() << "cannot write " << file << Qt::endl;
        return 1;
    }
    const double direct = plainCopy(file, work.filePath("copy.bin"), false);
    const double proxied = plainCopy(file, work.filePath("copy2.bin"), true);
    QFile::remove(work.filePath("copy.bin"));
    QFile::remove(work.filePath("copy2.bin"));
    const DaemonRun run = daemonsRun(file, size, fast, work.path());
    const int tickMs = fast ? 1 : 10;
    const int blockKb = fast ? 4096 : 256;
    const double paceMBs = blockKb * 1024.0 / (tickMs / 1000.0) / 1e6;
    out() << QString("payload %1 MiB, settings %2 (tick %3 ms, block %4 KiB; pacing allows %5 MB/s)\n")
                 .arg(mib).arg(fast ? "fastest" : "default").arg(tickMs).arg(blockKb).arg(paceMBs, 0, 'f', 1);
    out() << QString("plain TCP copy: %1 s direct, %2 s through the proxy\n").arg(direct, 0, 'f', 2).arg(proxied, 0, 'f', 2);
    if (!run.error.isEmpty()) {
        out() << "daemons: " << run.error << "; trees kept in " << work.path() << Qt::endl;
        work.setAutoRemove(false);
        return 1;
    }
    const double rate = size / run.seconds / 1e6;
    out() << QString("daemons: %1 s = %2 MB/s (%3% of the pacing), %4x the plain copy\n")
                 .arg(run.seconds, 0, 'f', 2).arg(rate, 0, 'f', 1).arg(100.0 * rate / paceMBs, 0, 'f', 0)
                 .arg(run.seconds / direct, 0, 'f', 2);
    const double fromQueued = size / (run.seconds - run.queuedSeconds) / 1e6;
    out() << QString("  queued by ormixClient at %1 s (from there %2 MB/s, %3% of the pacing, %4x the plain copy)\n")
                 .arg(run.queuedSeconds, 0, 'f', 2).arg(fromQueued, 0, 'f', 1).arg(100.0 * fromQueued / paceMBs, 0, 'f', 0)
                 .arg((run.seconds - run.queuedSeconds) / direct, 0, 'f', 2);
    out() << QString("  first MiB of the attachment on the wire at %1 s, last byte at %2 s; "
                     "on the line %3 MB/s (%4% of the pacing)\n")
                 .arg(run.lineStartSeconds, 0, 'f', 2).arg(run.lineEndSeconds, 0, 'f', 2)
                 .arg(run.lineRate / 1e6, 0, 'f', 1).arg(100.0 * run.lineRate / 1e6 / paceMBs, 0, 'f', 0);
    out() << QString("wire bytes per payload byte: %1\n").arg(run.wirePerPayload, 0, 'f', 4);
    out() << QString("peak RSS (VmHWM): sender %1 MiB, receiver %2 MiB\n")
                 .arg(run.peakA / 1024.0, 0, 'f', 1).arg(run.peakB / 1024.0, 0, 'f', 1);
    return 0;
}
