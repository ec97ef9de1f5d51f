// Measures a transport daemon B under hostile connections on its IP channel while
// another workstation A sends it messages: first connections that never introduce
// themselves, then connections that introduce themselves and start a frame of 16 MiB
// (the attacker opens each connection again as soon as B closes it), then all the
// floods at once:
//   - a known abonent (Gamma, from its own address 127.0.0.3) introducing itself under
//     64 spellings of its name, 200 connections a second, each beginning a frame of
//     8 MiB;
//   - one byte from 127.0.0.5, an address of no abonent, 2,000 connections a second;
//   - one byte from 1,000 rotating addresses of 127.2.0.0/16, 2,000 a second;
//   - known abonents (--frame-abonents, each from its own address) each sending a frame
//     of 16 MiB as fast as B takes it, again when B closes the connection.
// For the first two it prints B's resident memory during the attack (largest sample),
// after it, and whether and when A's message arrived; for all at once B's peak
// resident memory, most threads, log growth and longest log line, and the delay of
// each of A's messages (one every 5 s) from its send to its arrival.
//
//   hostilepeersbench [connections] [--only silent|introduced|all] [--frame-bytes N]
//                     [--name NAME] [--seconds S] [--frame-abonents N] [--keep]
//
// connections: how many the attacker keeps open (default 200). --only: one of the
// attacks. --frame-bytes: how much of each 16 MiB frame an introduced connection sends
// (default 65536). --name: the name the introduced connections give (default: a name
// of their own each, unknown to B). --seconds: the least time an attack lasts
// (default 20; all floods at once: at least 60). --frame-abonents: the known
// abonents sending frames in the attack of all floods (default 32).
#include "cattackprocess.h"
#include "cconnectionflood.h"
#include "clyingpeer.h"
#include "cworkstation.h"

#include "cpacketmessage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTextStream>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

const int AnnouncedFrame = 16 << 20;
const int SpelledFrame = 8 << 20;
const int DeliveryTimeout = 120000;
const int SettleTime = 5000;
const int SendInterval = 5000;
const int AllFloodsLeastSeconds = 60;
const QString FrameAbonent = QStringLiteral("Frame%1");

// The address of the known abonent number i that sends frames: 127.0.1.(i + 1).
QHostAddress frameAbonentAddress(int i)
{
    return QHostAddress(quint32(0x7f000101 + i));
}

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

QString mib(qint64 kib)
{
    return QString::number(double(kib) / 1024, 'f', 1) + QStringLiteral(" MiB");
}

// What an introduced connection sends at once: the greeting under its name and the
// head of a frame of the size; the body follows as the socket drains.
QByteArray introducedOpening(const QString& name, int frameSize = AnnouncedFrame)
{
    QByteArray head(6, '\0');
    qToBigEndian<quint32>(quint32(frameSize), head.data());
    qToBigEndian<quint16>(CPacketMessage::Type, head.data() + 4);
    return CLyingPeer::versionFrame() + CLyingPeer::cardFrame(name) + head;
}

// One connection of the attacker, opened again whenever B closes it.
struct HostileConnection
{
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
    QByteArray opening; // empty: a silent connection
    qint64 bodySent = 0;
};

// The attacker: keeps count connections to the port open until it is killed. Silent
// ones send nothing; introduced ones send their opening once connected, then
// frameBytes of the frame's body. What B sends is read and dropped.
int attack(quint16 port, int count, const QString& kind, const QString& name, int frameBytes)
{
    const QByteArray chunk(64 * 1024, 'x');
    std::vector<HostileConnection> connections;
    connections.resize(size_t(count)); // never again: the handlers keep references
    for (int i = 0; i < count; ++i) {
        HostileConnection& connection = connections[size_t(i)];
        const QString own = name.isEmpty() ? QStringLiteral("Hostile%1").arg(i, 3, 10, QLatin1Char('0')) : name;
        if (kind == QLatin1String("introduced"))
            connection.opening = introducedOpening(own);
        QTcpSocket* socket = connection.socket.get();
        QObject::connect(socket, &QTcpSocket::connected, socket, [&connection] {
            connection.socket->write(connection.opening);
            connection.bodySent = 0;
        });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    }
    for (;;) {
        for (HostileConnection& connection : connections) {
            QTcpSocket& socket = *connection.socket;
            if (socket.state() == QAbstractSocket::UnconnectedState) {
                socket.connectToHost(QHostAddress::LocalHost, port);
            } else if (socket.state() == QAbstractSocket::ConnectedState && !connection.opening.isEmpty()
                       && connection.bodySent < frameBytes && socket.bytesToWrite() < chunk.size()) {
                const int part = int(qMin<qint64>(chunk.size(), frameBytes - connection.bodySent));
                socket.write(chunk.constData(), part);
                connection.bodySent += part;
            }
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

// All the floods at once, until the process is killed.
int attackAll(quint16 port, int frameAbonents)
{
    const QStringList spellings = CLyingPeer::spellingsOf(QStringLiteral("gamma"));
    const auto oneByte = [](qint64) { return QByteArray("x"); };
    QList<QHostAddress> frameSources;
    for (int i = 0; i < frameAbonents; ++i)
        frameSources << frameAbonentAddress(i);
    const CConnectionFlood spelled({ port, { QHostAddress(QStringLiteral("127.0.0.3")) },
                                     [&spellings](qint64 n) { return introducedOpening(spellings.at(int(n % 64)), SpelledFrame); },
                                     SpelledFrame, 64, 200 });
    const CConnectionFlood oneAddress({ port, { QHostAddress(QStringLiteral("127.0.0.5")) }, oneByte, 0, 64, 2000 });
    const CConnectionFlood rotating({ port, CConnectionFlood::rotatingSources(1000), oneByte, 0, 64, 2000 });
    std::unique_ptr<CConnectionFlood> frames;
    if (frameAbonents > 0)
        frames = std::make_unique<CConnectionFlood>(CConnectionFlood::Options{
            port, frameSources,
            [frameAbonents](qint64 n) { return introducedOpening(FrameAbonent.arg(n % frameAbonents, 2, 10, QLatin1Char('0'))); },
            AnnouncedFrame, frameAbonents, 100, false });
    for (;;)
        QThread::sleep(1);
}

struct Options
{
    int connections = 200;
    QString only;
    int frameBytes = 65536;
    QString name;
    int seconds = 20;
    int frameAbonents = 32;
    bool keep = false;
};

// One attack while A sends B a message of 64 KiB: the figures of B's memory and the
// time to the arrival.
void measure(CWorkstation& a, CWorkstation& b, const QString& kind, const Options& options, const QString& file)
{
    const qint64 restThreads = E2e::statusNumber(b.pid(), "Threads:");
    CAttackProcess attacker(QCoreApplication::applicationFilePath(),
                            { QStringLiteral("attack"), kind, QString::number(b.linkPort()), QString::number(options.connections),
                              options.name, QString::number(options.frameBytes) });
    E2e::waitFor([] { return false; }, 2000);
    QElapsedTimer clock;
    clock.start();
    const QString id = a.send({ b.name() }, { file });
    qint64 arrival = -1;
    qint64 largest = 0;
    while (clock.elapsed() < qMax<qint64>(options.seconds * 1000, arrival) + (arrival < 0 ? DeliveryTimeout : 0)) {
        E2e::waitFor([] { return false; }, 250);
        largest = qMax(largest, E2e::statusNumber(b.pid(), "VmRSS:"));
        if (arrival < 0 && !id.isEmpty() && !b.findMessage(QStringLiteral("input"), id).isEmpty())
            arrival = clock.elapsed();
        if (arrival >= 0 && clock.elapsed() >= options.seconds * 1000)
            break;
    }
    attacker.end();
    // The connections end as B's threads finish with them; then the heap is given back.
    E2e::waitFor([&] { return E2e::statusNumber(b.pid(), "Threads:") <= restThreads; }, SettleTime * 6);
    E2e::waitFor([] { return false; }, SettleTime);
    out() << options.connections << " " << kind << " connections for " << clock.elapsed() / 1000 << " s: B resident "
          << mib(largest) << " at most during the attack, " << mib(E2e::statusNumber(b.pid(), "VmRSS:")) << " "
          << SettleTime / 1000 << " s after its connections ended; A's message "
          << (arrival < 0 ? QStringLiteral("did not arrive") : QStringLiteral("arrived after %1 ms").arg(arrival))
          << "; B " << (b.isRunning() ? "running" : "ended") << Qt::endl;
}

// All the floods at once while A sends B a message every SendInterval: B's peak
// memory, threads and log growth, and the delay of each message.
void measureAll(CWorkstation& a, CWorkstation& b, const Options& options, const QString& file)
{
    const qint64 logBefore = b.logBytes();
    CAttackProcess attacker(QCoreApplication::applicationFilePath(),
                            { QStringLiteral("attack"), QStringLiteral("all"), QString::number(b.linkPort()),
                              QString::number(options.frameAbonents) });
    const qint64 duration = qMax(options.seconds, AllFloodsLeastSeconds) * 1000;
    QElapsedTimer clock;
    clock.start();
    struct Sent
    {
        QString id;
        qint64 at = 0;
        qint64 arrival = -1;
    };
    QList<Sent> sent;
    qint64 threads = 0;
    qint64 largest = 0;
    const auto waiting = [&sent] { return std::any_of(sent.cbegin(), sent.cend(), [](const Sent& s) { return s.arrival < 0; }); };
    while (clock.elapsed() < duration || (waiting() && clock.elapsed() < duration + DeliveryTimeout)) {
        if (clock.elapsed() < duration && clock.elapsed() >= qint64(sent.size()) * SendInterval)
            sent.append({ a.send({ b.name() }, { file }), clock.elapsed() });
        E2e::waitFor([] { return false; }, 250);
        threads = qMax(threads, E2e::threadCount(b.pid()));
        largest = qMax(largest, E2e::statusNumber(b.pid(), "VmRSS:"));
        for (Sent& message : sent) {
            if (message.arrival < 0 && !message.id.isEmpty() && !b.findMessage(QStringLiteral("input"), message.id).isEmpty())
                message.arrival = clock.elapsed();
        }
    }
    const qint64 seconds = clock.elapsed() / 1000;
    const qint64 growth = b.logBytes() - logBefore;
    attacker.end();
    QList<qint64> delays;
    int lost = 0;
    for (const Sent& message : sent) {
        if (message.arrival < 0)
            ++lost;
        else
            delays << message.arrival - message.at;
    }
    std::sort(delays.begin(), delays.end());
    out() << "all floods at once for " << seconds << " s: B resident " << mib(largest) << " at most, peak " << mib(E2e::peakRssKb(b.pid()))
          << "; " << threads << " threads at most; logs grew by " << growth / 1024 << " KiB (" << growth * 60 / qMax<qint64>(1, seconds) / 1024
          << " KiB a minute), longest line " << b.longestLogLine() << " bytes; A's " << sent.size() << " messages: " << lost
          << " did not arrive";
    if (!delays.isEmpty())
        out() << ", delays " << delays.first() << " / " << delays.at(delays.size() / 2) << " / " << delays.last() << " ms (least / median / most)";
    out() << "; B " << (b.isRunning() ? "running" : "ended") << Qt::endl;
}

int bench(const Options& options)
{
    CWorkstation a(QStringLiteral("Alpha"));
    CWorkstation b(QStringLiteral("Beta"));
    for (CWorkstation* station : { &a, &b }) {
        const QString error = station->install();
        if (!error.isEmpty()) {
            out() << error << Qt::endl;
            return 1;
        }
    }
    QList<CWorkstation::Peer> bPeers{ a.asPeer(), { QStringLiteral("Gamma"), freePort(), QString(), QByteArray(), QStringLiteral("127.0.0.3") } };
    for (int i = 0; i < options.frameAbonents; ++i)
        bPeers.append({ FrameAbonent.arg(i, 2, 10, QLatin1Char('0')), freePort(), QString(), QByteArray(), frameAbonentAddress(i).toString() });
    if (!a.configure({ b.asPeer() }).isEmpty() || !b.configure(bPeers).isEmpty() || !a.start() || !b.start()) {
        out() << "the workstations did not start" << Qt::endl;
        return 1;
    }
    const QString file = a.path(QStringLiteral("payload.bin"));
    E2e::writeFile(file, 64 * 1024);
    E2e::waitFor([] { return false; }, SettleTime);
    out() << "B resident at rest: " << mib(E2e::statusNumber(b.pid(), "VmRSS:")) << Qt::endl;
    for (const QString& kind : { QStringLiteral("silent"), QStringLiteral("introduced") }) {
        if (options.only.isEmpty() || options.only == kind)
            measure(a, b, kind, options, file);
    }
    if (options.only.isEmpty() || options.only == QLatin1String("all"))
        measureAll(a, b, options, file);
    out() << "B peak resident: " << mib(E2e::statusNumber(b.pid(), "VmHWM:")) << Qt::endl;
    if (options.keep)
        out() << "trees: " << a.root() << " " << b.root() << Qt::endl;
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.value(1) == QLatin1String("attack") && arguments.value(2) == QLatin1String("all") && arguments.size() == 5)
        return attackAll(quint16(arguments.at(3).toUInt()), arguments.at(4).toInt());
    if (arguments.value(1) == QLatin1String("attack") && arguments.size() == 7)
        return attack(quint16(arguments.at(3).toUInt()), arguments.at(4).toInt(), arguments.at(2), arguments.at(5),
                      arguments.at(6).toInt());
    Options options;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--only"))
            options.only = arguments.value(++i);
        else if (argument == QLatin1String("--frame-bytes"))
            options.frameBytes = arguments.value(++i).toInt();
        else if (argument == QLatin1String("--name"))
            options.name = arguments.value(++i);
        else if (argument == QLatin1String("--seconds"))
            options.seconds = arguments.value(++i).toInt();
        else if (argument == QLatin1String("--frame-abonents"))
            options.frameAbonents = qBound(0, arguments.value(++i).toInt(), 250);
        else if (argument == QLatin1String("--keep"))
            options.keep = true;
        else
            options.connections = argument.toInt();
    }
    if (options.keep)
        qputenv("ORMIX_E2E_KEEP", "1");
    return bench(options);
}
