// Loopback throughput of the IP channel plug-in: one server sends one large
// attachment to another over 127.0.0.1, paced as the transport protocol paces it
// (on every tick as many bytes as freeWriteSpace allows), at the default settings
// (64 KiB blocks, 10 ms tick) and at the fastest ones (4096 KiB blocks, 1 ms tick).
//
//   linknetbench [MiB]   (default 64)
#include "abonentipsettings.h"
#include "channelipsettings.h"
#include "ciptesthost.h"
#include "freeport.h"
#include "globalpaths.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <memory>

namespace {

QTextStream out(stdout);

// Overwrites settings/channelIp.conf with one port and block size. startHost writes it just before
// it constructs each host.
void writeChannelSettings(const QTemporaryDir& root, int port, int blockSizeKb)
{
    ChannelIpSettings settings;
    settings.port = port;
    settings.blockSizeKb = blockSizeKb;
    QFile file(root.filePath(QStringLiteral("settings/channelIp.conf")));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(settings.toByteArray());
}

std::unique_ptr<CIpTestHost> startHost(const QTemporaryDir& root, const QString& name, qint64 payload, int tick,
                                       int port, int blockSizeKb)
{
    CIpTestProtocolConfig config;
    config.name = name;
    config.payloadBytes = payload;
    config.tickInterval = tick;
    writeChannelSettings(root, port, blockSizeKb);
    auto host = std::make_unique<CIpTestHost>(config);
    host->start();
    return host;
}

// The counts are reset so receivedPayload covers only this run. The receiver sends nothing and the
// sender sends bytes, each host on its own free port. The abonent settings aim the sender at the
// receiver's port on 127.0.0.1.
void measure(const QTemporaryDir& root, qint64 bytes, int tick, int blockSizeKb)
{
    CIpTestProtocol::resetCounts();
    const int receiverPort = freePort();
    auto receiver = startHost(root, QStringLiteral("Приёмник"), 0, tick, receiverPort, blockSizeKb);
    auto sender = startHost(root, QStringLiteral("Отправитель"), bytes, tick, freePort(), blockSizeKb);
    AbonentIpSettings abonent;
    abonent.address = QStringLiteral("127.0.0.1");
    abonent.port = receiverPort;

    QElapsedTimer clock;
    clock.start();
    sender->connectToAbonent(QStringLiteral("Приёмник"), abonent.toByteArray());
    // Polls about once per millisecond, processing events, until every byte has been counted or
    // 600000 ms (ten minutes) have passed.
    while (CIpTestProtocol::receivedPayload() < bytes && clock.elapsed() < 600000) {
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
    // Clamps the elapsed time to at least 1 ms to avoid dividing by zero.
    const double seconds = qMax<qint64>(clock.elapsed(), 1) / 1000.0;
    // The size is printed in MiB and the rate in decimal MB/s. For example, 64 MiB received in 2 s
    // prints 67108864 / 2 / 1e6 = 33.6 MB/s.
    out << QStringLiteral("block %1 KiB, tick %2 ms: %3 MiB in %4 s = %5 MB/s")
               .arg(blockSizeKb)
               .arg(tick)
               .arg(bytes / 1048576)
               .arg(seconds, 0, 'f', 2)
               .arg(CIpTestProtocol::receivedPayload() / seconds / 1e6, 0, 'f', 1)
        << Qt::endl;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 mebibytes = argc > 1 ? QString::fromLocal8Bit(argv[1]).toLongLong() : 64;
    QTemporaryDir root;
    // Creates the bin, settings and data folders under the temporary root. The override below
    // points the application folder at bin.
    QDir(root.path()).mkpath(QStringLiteral("bin"));
    QDir(root.path()).mkpath(QStringLiteral("settings"));
    QDir(root.path()).mkpath(QStringLiteral("data"));
    {
        // Scoped so the QSettings object is destroyed, and its values written to settings.ini,
        // before the hosts start.
        QSettings settings(root.filePath(QStringLiteral("settings/settings.ini")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Details/linkNetListenAddress"), QStringLiteral("127.0.0.1"));
        settings.setValue(QStringLiteral("Debug/transportConnects"), false);
    }
    Global::setApplicationDirOverride(root.filePath(QStringLiteral("bin")));

    // First the default settings (10 ms tick, 64 KiB blocks), then the fastest ones (1 ms tick,
    // 4096 KiB blocks).
    measure(root, mebibytes * 1048576, 10, 64);
    measure(root, mebibytes * 1048576, 1, 4096);
    return 0;
}
