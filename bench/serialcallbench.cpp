// Measures a transfer through the serial plug-ins at plug-in level: a modem call
// between two lines of one linkSerial server through the modem emulator, or a
// dedicated line of linkLeased over the null-modem cable, each line paced at a bit
// rate with a bit-error rate. Both ends send the payload at once (the test protocol of
// the channel tests); the figure is payload bits per line bit in each direction, from
// the connection to the last byte. The link's own timers keep their defaults.
//
//   serialcallbench [modem|leased] [bytes] [bitRate] [bitErrorRate]
//   (defaults: modem 262144 115200 1e-4)
#include "abonentcomsettings.h"
#include "cchannelserver.h"
#include "ccomplugin.h"
#include "cdedicatedplugin.h"
#include "cmodememulator.h"
#include "cnullmodem.h"
#include "cserialtesthost.h"
#include "serialtestsettings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>
#include <QThread>

#include <functional>

namespace {

QTextStream out(stdout);

bool waitFor(const std::function<bool()>& done, int msecs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > msecs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

CIpTestProtocolConfig peer(qint64 bytes)
{
    CIpTestProtocolConfig config;
    config.name = QStringLiteral("Peer");
    config.payloadBytes = bytes;
    config.stayOpen = true;
    return config;
}

// Runs from the first connected line to the last payload byte; -1 when it fails.
qint64 transfer(CSerialTestHost& host, qint64 bytes, const std::function<void()>& call)
{
    host.start();
    call();
    if (!waitFor([&host] { return !host.events().isEmpty(); }, 60000))
        return -1;
    QElapsedTimer clock;
    clock.start();
    if (!waitFor([bytes] { return CIpTestProtocol::receivedPayload() >= 2 * bytes; }, 3600000))
        return -1;
    const qint64 elapsed = clock.elapsed();
    host.stop(20000);
    return elapsed;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool modem = args.value(1, QStringLiteral("modem")) != QLatin1String("leased");
    const qint64 bytes = args.value(2, QStringLiteral("262144")).toLongLong();
    const int bitRate = args.value(3, QStringLiteral("115200")).toInt();
    const double bitErrorRate = args.value(4, QStringLiteral("1e-4")).toDouble();

    CTestInstallation installation;
    SerialTestSettings::writeFastTimings(installation);
    for (const char* key : { "linkSerialResendInterval", "linkSerialConfirmationInterval", "linkLeasedResendInterval",
                             "linkLeasedConfirmationInterval" })
        installation.writeSetting(QStringLiteral("Details/") + QLatin1String(key), QVariant());

    qint64 elapsed = -1;
    if (modem) {
        CModemEmulator modems(installation.root());
        modems.addModem(QStringLiteral("101"));
        modems.addModem(QStringLiteral("102"));
        modems.setBitRate(bitRate);
        modems.setBitErrorRate(bitErrorRate);
        modems.setGuardTime(300);
        modems.setRingInterval(200);
        if (!modems.start())
            return 1;
        SerialTestSettings::writeComSettings(installation, { SerialTestSettings::port(modems.lineName(0)),
                                                             SerialTestSettings::port(modems.lineName(1)) });
        CComPlugin plugin;
        CSerialTestHost host(&plugin, peer(bytes));
        AbonentComSettings abonent;
        abonent.number = QStringLiteral("102");
        elapsed = transfer(host, bytes, [&] {
            const QString free = QStringLiteral("Свободен");
            waitFor([&] { return host.channelsState().state(modems.lineName(0)) == free
                                 && host.channelsState().state(modems.lineName(1)) == free; }, 60000);
            host.connectToAbonent(QStringLiteral("Peer"), abonent.toByteArray());
        });
    } else {
        CNullModem cable(installation.root());
        cable.setBitRate(bitRate);
        cable.setBitErrorRate(bitErrorRate);
        if (!cable.start())
            return 1;
        SerialTestSettings::writeDedicatedSettings(installation, { SerialTestSettings::port(cable.lineName(CNullModem::A)),
                                                                   SerialTestSettings::port(cable.lineName(CNullModem::B)) },
                                                   true);
        CDedicatedPlugin plugin;
        CSerialTestHost host(&plugin, peer(bytes));
        elapsed = transfer(host, bytes, [] {});
    }
    if (elapsed < 0) {
        out << "the transfer did not complete\n";
        return 1;
    }
    const double seconds = elapsed / 1000.0;
    out << (modem ? "modem" : "leased") << ": " << bytes << " bytes each way at " << bitRate << " bit/s, BER "
        << bitErrorRate << ": " << seconds << " s, " << double(bytes) * 8 / (double(bitRate) * seconds)
        << " payload bits per line bit\n";
    return 0;
}
