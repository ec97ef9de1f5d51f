// Channels stopped and reloaded in the middle of a call: the sender's daemon reloads
// its secrecy levels (every channel server stops and starts again) and its channel settings
// (the lines are rebuilt) while an attachment travels, then is stopped and started
// again, over a dedicated line and IP; over modems it reloads during a call, and during
// the hang-up after one, with a modem that has stopped answering, so that "+++" and "ATH"
// would wait for nothing. It must stay up, end cleanly when told to, give its lines back
// to the next server at once, and the message must still arrive intact.
#include "channelipsettings.h"
#include "cmodememulator.h"
#include "cseriallines.h"
#include "globalfiles.h"
#include "serialtestsettings.h"

#include <QtTest>

#include <memory>

namespace {

enum Kind { Modems, DedicatedLine, Ip };

const int BitRate = 115200;
const qint64 SerialAttachment = 192 * 1024;
const qint64 IpAttachment = 2 * 1024 * 1024;
const qint64 Step = 8 * 1024;          // received bytes that show a transfer goes on
const int StepTimeout = 60000;
const int DeliveryTimeout = 120000;
const int StopTimeout = 1000;           // the host's and the servers' stop time-out
const int SilentResetTimeout = 10000;   // what the sender's hang-up would wait for "OK"

using Station = std::unique_ptr<CWorkstation>;

QVariantMap settings(Kind kind)
{
    QVariantMap settings = kind == Ip ? SerialTestSettings::fastTimings() : CSerialLines::fastLinkSettings();
    settings.insert(QStringLiteral("Details/transportServerThreadStopTimeout"), StopTimeout);
    settings.insert(QStringLiteral("Details/linkSerialConnectTimeout"), 30000);
    if (kind == Ip) {
        settings.insert(QStringLiteral("Details/transportProtocolInterval"), 10);
        settings.insert(QStringLiteral("blockSizeKb"), 1);
    }
    return settings;
}

// The lines of two workstations: two modems or a null-modem cable; none for IP.
std::unique_ptr<CSerialLines> linesFor(Kind kind)
{
    if (kind == Ip)
        return nullptr;
    CSerialLines::Line line;
    line.seed = 31;
    line.bitRate = BitRate;
    // A line still resetting after the other end dropped it must not miss the call: a
    // failed modem call is tried again only half a minute later.
    line.maxRings = 100;
    return std::make_unique<CSerialLines>(kind == Modems ? CSerialLines::Modems : CSerialLines::DedicatedLine, line);
}

// Whether no line met its port still held; the whole work log is printed when one did,
// as a failure's message is cut short at a kilobyte.
bool noPortHeld(const CWorkstation& station)
{
    const QString log = station.workLogText();
    if (!log.contains(QStringLiteral("Ошибка открытия COM порта")))
        return true;
    qWarning().noquote() << log << station.daemonLog(30000);
    return false;
}

} // namespace

class tst_ChannelStops : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void reloadAndStopDuringATransfer_data();
    void reloadAndStopDuringATransfer();
    void reloadOnASilentModem_data();
    void reloadOnASilentModem();

private:
    // Alpha and Beta on the lines, both running, Alpha's message to Beta under way.
    void setUp(Kind kind, const CSerialLines* lines, const QVariantMap& alphaExtra = QVariantMap());
    void waitForMoreReceived();
    void reload(const QString& what);
    void stopAndStartAlpha();
    void checkDelivered();

    QTemporaryDir m_files;
    Station m_alpha;
    Station m_beta;
    Kind m_kind = Ip;
    QString m_messageId;
    QString m_attachment;
    qint64 m_received = 0;
};

void tst_ChannelStops::initTestCase()
{
    QVERIFY(m_files.isValid());
    QVERIFY(E2e::writeFile(m_files.filePath("serial.bin"), SerialAttachment, 31));
    QVERIFY(E2e::writeFile(m_files.filePath("ip.bin"), IpAttachment, 32));
}

void tst_ChannelStops::setUp(Kind kind, const CSerialLines* lines, const QVariantMap& alphaExtra)
{
    m_kind = kind;
    m_received = 0;
    m_alpha = std::make_unique<CWorkstation>(QStringLiteral("Alpha"));
    m_beta = std::make_unique<CWorkstation>(QStringLiteral("Beta"));
    const QVariantMap common = settings(kind);
    QVariantMap alphas = common;
    for (auto it = alphaExtra.begin(); it != alphaExtra.end(); ++it)
        alphas.insert(it.key(), it.value());
    if (lines) {
        const QString error = lines->setUp(*m_alpha, *m_beta, alphas, common, 1024);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    } else {
        QCOMPARE(m_alpha->install(), QString());
        QCOMPARE(m_beta->install(), QString());
        QCOMPARE(m_alpha->configure({ m_beta->asPeer() }, alphas), QString());
        QCOMPARE(m_beta->configure({ m_alpha->asPeer() }, common), QString());
        QVERIFY(m_beta->start() && m_alpha->start());
    }
    m_attachment = m_files.filePath(kind == Ip ? "ip.bin" : "serial.bin");
    CWorkstation::ClientRun sent;
    m_messageId = m_alpha->send({ "Beta" }, { m_attachment }, &sent);
    QVERIFY2(sent.exitCode == 0, qPrintable(sent.out + sent.err));
    waitForMoreReceived();
}

void tst_ChannelStops::waitForMoreReceived()
{
    const qint64 target = m_received + Step;
    QVERIFY2(E2e::waitFor([&]() { return m_beta->incompleteAttachmentBytes() >= target; }, StepTimeout),
             qPrintable(m_alpha->workLogText().right(2000) + m_beta->workLogText().right(1000)));
    QVERIFY(m_alpha->isRunning());
    m_received = m_beta->incompleteAttachmentBytes();
}

void tst_ChannelStops::reload(const QString& what)
{
    const CWorkstation::ClientRun run = m_alpha->client({ QStringLiteral("reload"), what });
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
}

void tst_ChannelStops::stopAndStartAlpha()
{
    QVERIFY(m_alpha->stop());
    QCOMPARE(m_alpha->exitCode(), 0);
    QVERIFY(m_alpha->start());
}

void tst_ChannelStops::checkDelivered()
{
    const QString output = m_alpha->findMessage("output", m_messageId);
    QVERIFY(!output.isEmpty());
    const QString receiver = Global::filteredName(QStringLiteral("Beta"));
    QVERIFY2(E2e::waitFor([&]() { return E2e::transmitState(output, receiver) == 1; }, DeliveryTimeout),
             qPrintable(m_alpha->workLogText().right(2000) + m_beta->workLogText().right(1000)));
    const QString input = m_beta->findMessage("input", m_messageId);
    QVERIFY(!input.isEmpty());
    QCOMPARE(E2e::sha256(input + "/files/" + QFileInfo(m_attachment).fileName()), E2e::sha256(m_attachment));
    QVERIFY(m_alpha->isRunning());
    QVERIFY(m_alpha->stop());
    QCOMPARE(m_alpha->exitCode(), 0);
}

void tst_ChannelStops::reloadAndStopDuringATransfer_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("dedicated line") << int(DedicatedLine);
    QTest::newRow("IP") << int(Ip);
}

void tst_ChannelStops::reloadAndStopDuringATransfer()
{
    QFETCH(int, kind);
    const std::unique_ptr<CSerialLines> lines = linesFor(Kind(kind));
    QVERIFY(!lines || lines->start());
    setUp(Kind(kind), lines.get());
    if (QTest::currentTestFailed())
        return;

    // Every server stops and starts again.
    reload(QStringLiteral("secrecy"));
    waitForMoreReceived();

    // The lines are rebuilt by their server (on IP the listening port moves).
    if (m_kind == Ip) {
        ChannelIpSettings ip;
        ip.port = freePort();
        ip.blockSizeKb = 1;
        QVERIFY(SerialTestSettings::writeFile(m_alpha->path(QStringLiteral("settings/channelIp.conf")), ip.toByteArray()));
    } else {
        const CWorkstation::Channel rebuilt = lines->channel(0, QStringLiteral("AT\\r"), 1024);
        QVERIFY(SerialTestSettings::writeFile(m_alpha->path(QStringLiteral("settings/") + rebuilt.settingsFile),
                                              rebuilt.settings));
    }
    reload(QStringLiteral("channels"));
    waitForMoreReceived();

    stopAndStartAlpha();
    checkDelivered();
    QVERIFY(noPortHeld(*m_alpha));
}

void tst_ChannelStops::reloadOnASilentModem_data()
{
    QTest::addColumn<bool>("hangingUp");
    QTest::newRow("during a call") << false;
    QTest::newRow("during the hang-up after a call") << true;
}

// The hang-up of a line that a reload stops meets a modem that no longer answers: the
// reload must not wait for it, nor leave that line behind, still holding its port.
void tst_ChannelStops::reloadOnASilentModem()
{
    QFETCH(bool, hangingUp);
    const std::unique_ptr<CSerialLines> lines = linesFor(Modems);
    QVERIFY(lines->start());
    setUp(Modems, lines.get(), { { QStringLiteral("Details/linkSerialResetTimeout"), SilentResetTimeout } });
    if (QTest::currentTestFailed())
        return;
    lines->modems()->setFault(0, CModemEmulator::Silent);
    const QString ready = QStringLiteral("Получен ответ 'OK' на команду 'AT'");
    const int betaReady = m_beta->workLogText().count(ready);
    if (hangingUp) {
        // Beta's end goes away: Alpha's line starts a hang-up, whose "+++" waits for an "OK".
        QVERIFY(m_beta->stop());
        QVERIFY2(E2e::waitFor([&]() { return lines->modems()->commandBytes(0).contains("+++"); }, StepTimeout),
                 qPrintable(m_alpha->workLogText().right(2000)));
    }
    reload(QStringLiteral("secrecy"));
    if (hangingUp)
        QVERIFY(m_beta->start());
    // The new line has the port and meets the silent modem. The modem answers again
    // only once Beta's line is back from its own hang-up: a call ringing there
    // meanwhile would be refused by its "ATH" and tried again only minutes later.
    QVERIFY2(E2e::waitFor([&]() { return m_alpha->workLogText().contains(QStringLiteral("Нет ответа на команду 'AT'")); },
                          StepTimeout),
             qPrintable(m_alpha->workLogText().right(2000)));
    QVERIFY2(E2e::waitFor([&]() { return m_beta->workLogText().count(ready) > betaReady; }, StepTimeout),
             qPrintable(m_beta->workLogText().right(2000)));
    lines->modems()->setFault(0, CModemEmulator::NoFault);
    waitForMoreReceived();
    checkDelivered();
    QVERIFY(noPortHeld(*m_alpha));
}

QTEST_GUILESS_MAIN(tst_ChannelStops)

#include "tst_channelstops.moc"
