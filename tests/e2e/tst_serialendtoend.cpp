// The serial channels end to end: two workstations whose daemons talk only over a
// serial line, either their modem plug-ins dialling each other through emulated modems
// or their dedicated-line plug-ins sharing a null-modem cable. The line is paced and
// flips bits; a message with a 1 MiB attachment arrives intact and its statuses come
// back to the sender. Junk shaped like frame headers on a daemon's dedicated line is
// taken in without flooding its output.
//
//   tst_serialendtoend [--bit-rate N] [Qt Test options]    the line's bits per second
#include "abonentdedicatedsettings.h"
#include "channeldedicatedsettings.h"
#include "cseriallines.h"
#include "csimlinedevice.h"
#include "globalfiles.h"
#include "serialjunk.h"
#include "serialtestsettings.h"

#include <QtTest>

namespace {

const qint64 AttachmentSize = 1 << 20;
const double BitErrorRate = 1e-4;
// Fast enough that the attachment crosses in seconds. The transport writes one block a
// tick, so blocks are large; the link cuts them into short frames, most of which stay
// whole at this error rate, and its timers run at the low ends of their ranges.
int g_bitRate = 1152000;
const int BlockSize = 4096;

// Room for a line that carries a tenth of its bit rate, and never less than two minutes.
int deliveryTimeout()
{
    return int(qMax<qint64>(120000, AttachmentSize * 10 * 10 * 1000 / g_bitRate));
}

} // namespace

class tst_SerialEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void attachmentArrivesIntactWithStatuses_data();
    void attachmentArrivesIntactWithStatuses();
    void junkOnADedicatedLineIsCheap();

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
    QTest::newRow("modems") << int(CSerialLines::Modems);
    QTest::newRow("dedicated line") << int(CSerialLines::DedicatedLine);
}

void tst_SerialEndToEnd::attachmentArrivesIntactWithStatuses()
{
    QFETCH(int, kind);
    CSerialLines lines(CSerialLines::Kind(kind), { 22, g_bitRate, BitErrorRate });
    QVERIFY(lines.start());
    CWorkstation alpha(QStringLiteral("Alpha"));
    CWorkstation beta(QStringLiteral("Beta"));
    QVariantMap settings = CSerialLines::fastLinkSettings();
    for (const QString& prefix : { QStringLiteral("Details/linkSerial"), QStringLiteral("Details/linkLeased") })
        settings.insert(prefix + QStringLiteral("MaxBytesInQueue"), 65536);
    const QString error = lines.setUp(alpha, beta, settings, settings, BlockSize);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const QString attachment = m_files.filePath("attachment.bin");
    QElapsedTimer clock;
    clock.start();
    CWorkstation::ClientRun sent;
    const QString id = alpha.send({ "Beta" }, { attachment }, &sent);
    QVERIFY2(sent.exitCode == 0, qPrintable(sent.out + sent.err));
    const QString output = alpha.findMessage("output", id);
    QVERIFY(!output.isEmpty());
    const QString receiver = Global::filteredName(QStringLiteral("Beta"));
    // The statuses are written before the progress that says the transfer is done.
    int progress = 0;
    QVERIFY2(E2e::waitFor([&]() { return E2e::transmitState(output, receiver, &progress) == 1; }, deliveryTimeout()),
             qPrintable(alpha.workLogText().right(1500) + beta.workLogText().right(1500) + alpha.daemonLog(2000)
                        + beta.daemonLog(2000)));
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(progress, 100);
    QVERIFY(E2e::statusHistory(output, receiver).contains("3"));
    const QString input = beta.findMessage("input", id);
    QVERIFY(!input.isEmpty());
    QCOMPARE(E2e::sha256(input + "/files/attachment.bin"), E2e::sha256(attachment));
    QCOMPARE(beta.messageFolders("incomplete"), QStringList());
    // Payload bits per line bit over the whole road: call, handshake, transfer, statuses.
    qInfo("%s: %lld ms for %lld bytes at %d bit/s, bit errors %g: %.3f payload bits per line bit",
          QTest::currentDataTag(), elapsed, AttachmentSize, g_bitRate, BitErrorRate,
          double(AttachmentSize) * 8 / (double(elapsed) / 1000 * g_bitRate));
}

// The far end of Beta's dedicated line writes 4 MiB of junk headers whose data never
// checks. Beta takes it all in and says so in a line a minute, with the lines of each
// frame on: no line per junk header, and nothing on its standard error, which holds
// no echo of the log here: what the log says is bounded by the log's own growth.
void tst_SerialEndToEnd::junkOnADedicatedLineIsCheap()
{
    const int junkSize = 4 << 20;
    QTemporaryDir folder;
    CSimLineDevice far(folder.filePath("line"));
    QVERIFY(far.open());
    far.lineSignals().setInput(QSerialPort::DataSetReadySignal, true);
    far.lineSignals().setInput(QSerialPort::DataCarrierDetectSignal, true);
    CWorkstation beta(QStringLiteral("Beta"));
    QCOMPARE(beta.install(), QString());
    ChannelDedicatedSettings channel;
    channel.ports = { SerialTestSettings::port(far.lineName()) };
    channel.keepConnection = true;
    AbonentDedicatedSettings alpha;
    alpha.port = far.lineName();
    QVariantMap settings = CSerialLines::fastLinkSettings();
    settings.insert(QStringLiteral("Debug/linkSerialPackets"), true);
    QCOMPARE(beta.configure({ { "Alpha", 0, QString(), alpha.toByteArray() } }, settings,
                            { 3, QStringLiteral("channelDedicated.conf"), channel.toByteArray() }),
             QString());
    const bool rulesGiven = qEnvironmentVariableIsSet("QT_LOGGING_RULES");
    const QByteArray rules = qgetenv("QT_LOGGING_RULES");
    qputenv("QT_LOGGING_RULES", "ormix.log.debug=false");
    const bool started = beta.start();
    if (rulesGiven)
        qputenv("QT_LOGGING_RULES", rules);
    else
        qunsetenv("QT_LOGGING_RULES");
    QVERIFY(started);
    QVERIFY(E2e::waitFor([&]() { return beta.workLogText().contains("Соединение установлено"); }, 30000));

    const QByteArray junk = SerialJunk::headerShapedJunk(junkSize);
    const qint64 logBefore = beta.logText().size();
    const qint64 stderrBefore = E2e::fileBytes(beta.path("daemon.out")).size();
    qint64 written = 0;
    E2e::waitFor(
        [&]() {
            while (written < junk.size()) {
                const qint64 taken = far.write(junk.mid(int(written), 4096));
                if (taken <= 0)
                    break;
                written += taken;
                far.readAvailable();
            }
            return written >= junk.size();
        },
        60000, 1);
    QCOMPARE(written, qint64(junk.size()));
    QVERIFY(beta.isRunning());
    QVERIFY(E2e::waitFor([&]() { return beta.logText().contains("не составивших кадра"); }, 10000));
    const QByteArray stderrText = E2e::fileBytes(beta.path("daemon.out")).mid(int(stderrBefore));
    QVERIFY2(stderrText.isEmpty(), stderrText.left(2000).constData());
    const qint64 logGrowth = beta.logText().size() - logBefore;
    QVERIFY2(logGrowth < 64 * 1024, qPrintable(QString::number(logGrowth)));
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
