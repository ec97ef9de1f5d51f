// Measures a transport daemon B under hostile connections on its IP channel while
// another workstation A sends it a message: first connections that never introduce
// themselves, then connections that introduce themselves and start a frame of 16 MiB;
// the attacker opens each connection again as soon as B closes it. For each attack it
// prints B's resident memory during the attack (largest sample), after it, and
// whether and when A's message arrived.
//
//   hostilepeersbench [connections] [--only silent|introduced] [--frame-bytes N]
//                     [--name NAME] [--seconds S] [--keep]
//
// connections: how many the attacker keeps open (default 200). --only: one of the two
// attacks. --frame-bytes: how much of each 16 MiB frame an introduced connection sends
// (default 65536). --name: the name the introduced connections give (default: a name
// of their own each, unknown to B). --seconds: the least time an attack lasts
// (default 20).
#include "cattackprocess.h"
#include "clyingpeer.h"
#include "cworkstation.h"

#include "cpacketinfo.h"
#include "cpacketmessage.h"
#include "cpacketversion.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTextStream>
#include <QThread>
#include <QtEndian>

#include <memory>
#include <vector>

namespace {

const int AnnouncedFrame = 16 << 20;
const int DeliveryTimeout = 120000;
const int SettleTime = 5000;

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

// The number of a field of the process's status: KiB for the memory fields.
qint64 statusNumber(qint64 pid, const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

QString mib(qint64 kib)
{
    return QString::number(double(kib) / 1024, 'f', 1) + QStringLiteral(" MiB");
}

// What an introduced connection sends at once: the greeting under its name and the
// head of a frame of 16 MiB; the body follows as the socket drains.
QByteArray introducedOpening(const QString& name)
{
    CPacketVersion version;
    version.version = 16;
    CPacketInfo card;
    card.abonentName = name;
    card.silentTimeout = 30000;
    QByteArray head(6, '\0');
    qToBigEndian<quint32>(quint32(AnnouncedFrame), head.data());
    qToBigEndian<quint16>(CPacketMessage::Type, head.data() + 4);
    return CLyingPeer::frameOf(version) + CLyingPeer::frameOf(card) + head;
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

struct Options
{
    int connections = 200;
    QString only;
    int frameBytes = 65536;
    QString name;
    int seconds = 20;
    bool keep = false;
};

// One attack while A sends B a message of 64 KiB: the figures of B's memory and the
// time to the arrival.
void measure(CWorkstation& a, CWorkstation& b, const QString& kind, const Options& options, const QString& file)
{
    const qint64 restThreads = statusNumber(b.pid(), "Threads:");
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
        largest = qMax(largest, statusNumber(b.pid(), "VmRSS:"));
        if (arrival < 0 && !id.isEmpty() && !b.findMessage(QStringLiteral("input"), id).isEmpty())
            arrival = clock.elapsed();
        if (arrival >= 0 && clock.elapsed() >= options.seconds * 1000)
            break;
    }
    attacker.end();
    // The connections end as B's threads finish with them; then the heap is given back.
    E2e::waitFor([&] { return statusNumber(b.pid(), "Threads:") <= restThreads; }, SettleTime * 6);
    E2e::waitFor([] { return false; }, SettleTime);
    out() << options.connections << " " << kind << " connections for " << clock.elapsed() / 1000 << " s: B resident "
          << mib(largest) << " at most during the attack, " << mib(statusNumber(b.pid(), "VmRSS:")) << " "
          << SettleTime / 1000 << " s after its connections ended; A's message "
          << (arrival < 0 ? QStringLiteral("did not arrive") : QStringLiteral("arrived after %1 ms").arg(arrival))
          << "; B " << (b.isRunning() ? "running" : "ended") << Qt::endl;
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
    if (!a.configure({ b.asPeer() }).isEmpty() || !b.configure({ a.asPeer() }).isEmpty() || !a.start() || !b.start()) {
        out() << "the workstations did not start" << Qt::endl;
        return 1;
    }
    const QString file = a.path(QStringLiteral("payload.bin"));
    E2e::writeFile(file, 64 * 1024);
    E2e::waitFor([] { return false; }, SettleTime);
    out() << "B resident at rest: " << mib(statusNumber(b.pid(), "VmRSS:")) << Qt::endl;
    for (const QString& kind : { QStringLiteral("silent"), QStringLiteral("introduced") }) {
        if (options.only.isEmpty() || options.only == kind)
            measure(a, b, kind, options, file);
    }
    out() << "B peak resident: " << mib(statusNumber(b.pid(), "VmHWM:")) << Qt::endl;
    if (options.keep)
        out() << "trees: " << a.root() << " " << b.root() << Qt::endl;
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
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
        else if (argument == QLatin1String("--keep"))
            options.keep = true;
        else
            options.connections = argument.toInt();
    }
    if (options.keep)
        qputenv("ORMIX_E2E_KEEP", "1");
    return bench(options);
}
