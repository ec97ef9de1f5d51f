// The serial channels end to end: two workstations whose daemons talk only over a
// serial line, either their modem plug-ins dialling each other through emulated modems
// or their dedicated-line plug-ins sharing a null-modem cable. The line is paced and
// flips bits; a message with a 1 MiB attachment arrives intact and its statuses come
// back to the sender.
//
//   tst_serialendtoend [--bit-rate N] [Qt Test options]    the line's bits per second
#include "abonentcomsettings.h"
#include "abonentdedicatedsettings.h"
#include "channelcomsettings.h"
#include "channeldedicatedsettings.h"
#include "cmodememulator.h"
#include "cnullmodem.h"
#include "cworkstation.h"
#include "globalfiles.h"
#include "serialtestsettings.h"

#include <QtTest>

#include <memory>

namespace {

enum LineKind { ModemCall, DedicatedLine };

const int ModemChannel = 2;
const int DedicatedChannel = 3;
const qint64 AttachmentSize = 1 << 20;
const double BitErrorRate = 1e-4;
// Fast enough that the attachment crosses in seconds. The transport writes one block a
// tick, so blocks are large; the link cuts them into short frames, most of which stay
// whole at this error rate, and its timers run at the low ends of their ranges.
int g_bitRate = 1152000;
const int BlockSize = 4096;
const int FrameBytes = 256;
const int LineUpTimeout = 30000;

// Room for a line that carries a tenth of its bit rate, and never less than two minutes.
int deliveryTimeout()
{
    return int(qMax<qint64>(120000, AttachmentSize * 10 * 10 * 1000 / g_bitRate));
}

using Station = std::unique_ptr<CWorkstation>;

QVariantMap serialSettings()
{
    QVariantMap settings = SerialTestSettings::fastTimings();
    settings.insert(QStringLiteral("Details/transportProtocolInterval"), 1);
    for (const QString& prefix : { QStringLiteral("Details/linkSerial"), QStringLiteral("Details/linkLeased") }) {
        settings.insert(prefix + QStringLiteral("ResendInterval"), 100);
        settings.insert(prefix + QStringLiteral("ConfirmationInterval"), 50);
        settings.insert(prefix + QStringLiteral("MaxBytesToWrite"), FrameBytes);
        settings.insert(prefix + QStringLiteral("MaxBytesInQueue"), 65536);
    }
    return settings;
}

// Each end's line of the channel with the record of its settings file.
CWorkstation::Channel channel(LineKind kind, const QString& lineName)
{
    const QList<ComPortSettings> ports = { SerialTestSettings::port(lineName, QStringLiteral("ATZ\\r")) };
    if (kind == ModemCall) {
        ChannelComSettings settings;
        settings.ports = ports;
        settings.blockSize = BlockSize;
        return { ModemChannel, QStringLiteral("channelCom.conf"), settings.toByteArray() };
    }
    ChannelDedicatedSettings settings;
    settings.ports = ports;
    settings.keepConnection = true;
    settings.blockSize = BlockSize;
    return { DedicatedChannel, QStringLiteral("channelDedicated.conf"), settings.toByteArray() };
}

// How an end finds the other: the modem's number, or the line that leads to it.
QByteArray abonentRecord(LineKind kind, const QString& numberOrLine)
{
    if (kind == ModemCall) {
        AbonentComSettings abonent;
        abonent.number = numberOrLine;
        return abonent.toByteArray();
    }
    AbonentDedicatedSettings abonent;
    abonent.port = numberOrLine;
    return abonent.toByteArray();
}

} // namespace

class tst_SerialEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void attachmentArrivesIntactWithStatuses_data();
    void attachmentArrivesIntactWithStatuses();

private:
    QTemporaryDir m_files;
};

void tst_SerialEndToEnd::initTestCase()
{
    QVERIFY(m_files.isValid());
    QVERIFY(E2e::writeFile(m_files.filePath("attachment.bin"), AttachmentSize, 22));
}

void tst_SerialEndToEnd::attachmentArrivesIntactWithStatuses_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("modems") << int(ModemCall);
    QTest::newRow("dedicated line") << int(DedicatedLine);
}

void tst_SerialEndToEnd::attachmentArrivesIntactWithStatuses()
{
    QFETCH(int, kind);
    const LineKind lineKind = LineKind(kind);
    QTemporaryDir lines;
    QVERIFY(lines.isValid());
    std::unique_ptr<CModemEmulator> modems;
    std::unique_ptr<CNullModem> cable;
    QStringList lineNames;
    QStringList reach; // how A reaches B, and B reaches A
    if (lineKind == ModemCall) {
        modems = std::make_unique<CModemEmulator>(lines.path(), 22);
        modems->addModem(QStringLiteral("101"));
        modems->addModem(QStringLiteral("102"));
        modems->setBitRate(g_bitRate);
        modems->setBitErrorRate(BitErrorRate);
        modems->setRingInterval(200);
        modems->setGuardTime(300);
        QVERIFY(modems->start());
        lineNames = QStringList { modems->lineName(0), modems->lineName(1) };
        reach = QStringList { QStringLiteral("102"), QStringLiteral("101") };
    } else {
        cable = std::make_unique<CNullModem>(lines.path(), 22);
        cable->setBitRate(g_bitRate);
        cable->setBitErrorRate(BitErrorRate);
        QVERIFY(cable->start());
        lineNames = QStringList { cable->lineName(CNullModem::A), cable->lineName(CNullModem::B) };
        reach = lineNames;
    }

    Station a = std::make_unique<CWorkstation>(QStringLiteral("Alpha"));
    Station b = std::make_unique<CWorkstation>(QStringLiteral("Beta"));
    QCOMPARE(a->install(), QString());
    QCOMPARE(b->install(), QString());
    CWorkstation::Peer beta { QStringLiteral("Beta"), 0, QString(), abonentRecord(lineKind, reach.at(0)) };
    CWorkstation::Peer alpha { QStringLiteral("Alpha"), 0, QString(), abonentRecord(lineKind, reach.at(1)) };
    QCOMPARE(a->configure({ beta }, serialSettings(), channel(lineKind, lineNames.at(0))), QString());
    QCOMPARE(b->configure({ alpha }, serialSettings(), channel(lineKind, lineNames.at(1))), QString());
    QVERIFY(b->start() && a->start());
    // A call that finds no free line puts the next one off by half a minute or more, and
    // a modem still starting misses the ring: the message goes once both lines are up.
    const QString ready = lineKind == ModemCall ? QStringLiteral("Получен ответ 'OK' на команду 'AT'")
                                                : QStringLiteral("Установлено соединение с '");
    QVERIFY2(E2e::waitFor([&]() { return a->workLogText().contains(ready) && b->workLogText().contains(ready); },
                          LineUpTimeout),
             qPrintable(a->workLogText() + b->workLogText()));

    const QString attachment = m_files.filePath("attachment.bin");
    QElapsedTimer clock;
    clock.start();
    CWorkstation::ClientRun sent;
    const QString id = a->send({ "Beta" }, { attachment }, &sent);
    QVERIFY2(sent.exitCode == 0, qPrintable(sent.out + sent.err));
    const QString output = a->findMessage("output", id);
    QVERIFY(!output.isEmpty());
    const QString receiver = Global::filteredName(QStringLiteral("Beta"));
    // The statuses are written before the progress that says the transfer is done.
    int progress = 0;
    QVERIFY2(E2e::waitFor([&]() { return E2e::transmitState(output, receiver, &progress) == 1; }, deliveryTimeout()),
             qPrintable(a->workLogText().right(1500) + b->workLogText().right(1500) + a->logText().right(2000)
                        + b->logText().right(2000)));
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(progress, 100);
    QVERIFY(E2e::statusHistory(output, receiver).contains("3"));
    const QString input = b->findMessage("input", id);
    QVERIFY(!input.isEmpty());
    QCOMPARE(E2e::sha256(input + "/files/attachment.bin"), E2e::sha256(attachment));
    QCOMPARE(b->messageFolders("incomplete"), QStringList());
    // Payload bits per line bit over the whole road: call, handshake, transfer, statuses.
    qInfo("%s: %lld ms for %lld bytes at %d bit/s, bit errors %g: %.3f payload bits per line bit",
          QTest::currentDataTag(), elapsed, AttachmentSize, g_bitRate, BitErrorRate,
          double(AttachmentSize) * 8 / (double(elapsed) / 1000 * g_bitRate));
}

int main(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--bit-rate" && i + 1 < argc)
            g_bitRate = qMax(1200, QByteArray(argv[++i]).toInt());
        else
            arguments << QString::fromLocal8Bit(argv[i]);
    }
    QCoreApplication application(argc, argv);
    tst_SerialEndToEnd test;
    return QTest::qExec(&test, arguments);
}

#include "tst_serialendtoend.moc"
