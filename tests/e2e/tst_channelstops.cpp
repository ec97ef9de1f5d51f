// Channels stopped and reloaded in the middle of a call: the sender's daemon reloads
// its abonents (every channel server stops and starts again) and its channel settings
// (the lines are rebuilt) while an attachment travels, then is stopped and started
// again, over a dedicated line and IP; over modems it reloads during a call, and during
// the hang-up after one, with a modem that has stopped answering, so that "+++" and "ATH"
// would wait for nothing. It must stay up, end cleanly when told to, give its lines back
// to the next server at once, and the message must still arrive intact.
#include "abonentcomsettings.h"
#include "abonentdedicatedsettings.h"
#include "channelcomsettings.h"
#include "channelipsettings.h"
#include "channeldedicatedsettings.h"
#include "cmodememulator.h"
#include "cnullmodem.h"
#include "cworkstation.h"
#include "globalfiles.h"
#include "serialtestsettings.h"

#include <QDirIterator>
#include <QtTest>

#include <memory>

namespace {

enum Kind { Modems, DedicatedLine, Ip };

const int ModemChannel = 2;
const int DedicatedChannel = 3;
const int BitRate = 115200;
const qint64 SerialAttachment = 192 * 1024;
const qint64 IpAttachment = 2 * 1024 * 1024;
const qint64 Step = 8 * 1024;          // received bytes that show a transfer goes on
const int LineUpTimeout = 30000;
const int StepTimeout = 60000;
const int DeliveryTimeout = 120000;
const int StopTimeout = 1000;           // the host's and the servers' stop time-out
const int SilentResetTimeout = 10000;   // what the sender's hang-up would wait for "OK"

using Station = std::unique_ptr<CWorkstation>;

QVariantMap settings(Kind kind)
{
    QVariantMap settings = SerialTestSettings::fastTimings();
    settings.insert(QStringLiteral("Details/transportServerThreadStopTimeout"), StopTimeout);
    settings.insert(QStringLiteral("Details/linkSerialConnectTimeout"), 30000);
    if (kind == Ip) {
        settings.insert(QStringLiteral("Details/transportProtocolInterval"), 10);
        settings.insert(QStringLiteral("blockSizeKb"), 1);
        return settings;
    }
    settings.insert(QStringLiteral("Details/transportProtocolInterval"), 1);
    for (const QString& prefix : { QStringLiteral("Details/linkSerial"), QStringLiteral("Details/linkLeased") }) {
        settings.insert(prefix + QStringLiteral("ResendInterval"), 100);
        settings.insert(prefix + QStringLiteral("ConfirmationInterval"), 50);
        settings.insert(prefix + QStringLiteral("MaxBytesToWrite"), 256);
    }
    return settings;
}

CWorkstation::Channel channel(Kind kind, const QString& lineName, const QString& initString)
{
    const QList<ComPortSettings> ports = { SerialTestSettings::port(lineName, initString) };
    if (kind == Modems) {
        ChannelComSettings settings;
        settings.ports = ports;
        settings.blockSize = 1024;
        return { ModemChannel, QStringLiteral("channelCom.conf"), settings.toByteArray() };
    }
    ChannelDedicatedSettings settings;
    settings.ports = ports;
    settings.keepConnection = true;
    settings.blockSize = 1024;
    return { DedicatedChannel, QStringLiteral("channelDedicated.conf"), settings.toByteArray() };
}

QByteArray abonentRecord(Kind kind, const QString& numberOrLine)
{
    if (kind == Modems) {
        AbonentComSettings abonent;
        abonent.number = numberOrLine;
        return abonent.toByteArray();
    }
    AbonentDedicatedSettings abonent;
    abonent.port = numberOrLine;
    return abonent.toByteArray();
}

// Attachment bytes the receiver holds of messages not yet complete.
qint64 receivedBytes(const CWorkstation& station)
{
    qint64 bytes = 0;
    QDirIterator files(station.path(QStringLiteral("data/0/messages/incomplete")), QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        if (files.fileInfo().dir().dirName() == QLatin1String("files"))
            bytes += files.fileInfo().size();
    }
    return bytes;
}

// The lines of two workstations: two modems, a null-modem cable or nothing (IP).
class CLines
{
public:
    explicit CLines(Kind kind)
        : m_kind(kind)
    {
    }

    bool start()
    {
        if (!m_folder.isValid())
            return false;
        if (m_kind == Modems) {
            m_modems = std::make_unique<CModemEmulator>(m_folder.path(), 31);
            m_modems->addModem(QStringLiteral("101"));
            m_modems->addModem(QStringLiteral("102"));
            m_modems->setBitRate(BitRate);
            m_modems->setRingInterval(200);
            // A line still resetting after the other end dropped it must not miss the
            // call: a failed modem call is tried again only half a minute later.
            m_modems->setMaxRings(100);
            m_modems->setGuardTime(300);
            return m_modems->start();
        }
        if (m_kind == DedicatedLine) {
            m_cable = std::make_unique<CNullModem>(m_folder.path(), 31);
            m_cable->setBitRate(BitRate);
            return m_cable->start();
        }
        return true;
    }

    QString lineName(int end) const
    {
        if (m_modems)
            return m_modems->lineName(end);
        return m_cable ? m_cable->lineName(end == 0 ? CNullModem::A : CNullModem::B) : QString();
    }

    // How end reaches the other: the other modem's number, or its own line.
    QString reach(int end) const
    {
        if (m_modems)
            return end == 0 ? QStringLiteral("102") : QStringLiteral("101");
        return lineName(end);
    }

    CModemEmulator* modems() const { return m_modems.get(); }

private:
    const Kind m_kind;
    QTemporaryDir m_folder;
    std::unique_ptr<CModemEmulator> m_modems;
    std::unique_ptr<CNullModem> m_cable;
};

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
    void setUp(Kind kind, CLines& lines, const QVariantMap& alphaExtra = QVariantMap());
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

void tst_ChannelStops::setUp(Kind kind, CLines& lines, const QVariantMap& alphaExtra)
{
    m_kind = kind;
    m_received = 0;
    QVERIFY(lines.start());
    m_alpha = std::make_unique<CWorkstation>(QStringLiteral("Alpha"));
    m_beta = std::make_unique<CWorkstation>(QStringLiteral("Beta"));
    QCOMPARE(m_alpha->install(), QString());
    QCOMPARE(m_beta->install(), QString());
    const QVariantMap common = settings(kind);
    QVariantMap alphas = common;
    for (auto it = alphaExtra.begin(); it != alphaExtra.end(); ++it)
        alphas.insert(it.key(), it.value());
    if (kind == Ip) {
        QCOMPARE(m_alpha->configure({ m_beta->asPeer() }, alphas), QString());
        QCOMPARE(m_beta->configure({ m_alpha->asPeer() }, common), QString());
    } else {
        const CWorkstation::Peer beta { QStringLiteral("Beta"), 0, QString(), abonentRecord(kind, lines.reach(0)) };
        const CWorkstation::Peer alpha { QStringLiteral("Alpha"), 0, QString(), abonentRecord(kind, lines.reach(1)) };
        QCOMPARE(m_alpha->configure({ beta }, alphas, channel(kind, lines.lineName(0), QStringLiteral("ATZ\\r"))), QString());
        QCOMPARE(m_beta->configure({ alpha }, common, channel(kind, lines.lineName(1), QStringLiteral("ATZ\\r"))), QString());
    }
    QVERIFY(m_beta->start() && m_alpha->start());
    if (kind != Ip) {
        const QString ready = kind == Modems ? QStringLiteral("Получен ответ 'OK' на команду 'AT'")
                                             : QStringLiteral("Установлено соединение с '");
        QVERIFY2(E2e::waitFor([&]() { return m_alpha->workLogText().contains(ready) && m_beta->workLogText().contains(ready); },
                              LineUpTimeout),
                 qPrintable(m_alpha->workLogText() + m_beta->workLogText()));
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
    QVERIFY2(E2e::waitFor([&]() { return receivedBytes(*m_beta) >= target; }, StepTimeout),
             qPrintable(m_alpha->workLogText().right(2000) + m_beta->workLogText().right(1000)));
    QVERIFY(m_alpha->isRunning());
    m_received = receivedBytes(*m_beta);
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
    CLines lines { Kind(kind) };
    setUp(Kind(kind), lines);
    if (QTest::currentTestFailed())
        return;

    // Every server stops and starts again.
    reload(QStringLiteral("abonents"));
    waitForMoreReceived();

    // The lines are rebuilt by their server (on IP the listening port moves).
    if (m_kind == Ip) {
        ChannelIpSettings ip;
        ip.port = freePort();
        ip.blockSizeKb = 1;
        QVERIFY(SerialTestSettings::writeFile(m_alpha->path(QStringLiteral("settings/channelIp.conf")), ip.toByteArray()));
    } else {
        const CWorkstation::Channel rebuilt = channel(m_kind, lines.lineName(0), QStringLiteral("AT\\r"));
        QVERIFY(SerialTestSettings::writeFile(m_alpha->path(QStringLiteral("settings/") + rebuilt.settingsFile),
                                              rebuilt.settings));
    }
    reload(QStringLiteral("channels"));
    waitForMoreReceived();

    stopAndStartAlpha();
    checkDelivered();
    QVERIFY(!m_alpha->workLogText().contains(QStringLiteral("Ошибка открытия COM порта")));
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
    CLines lines { Modems };
    setUp(Modems, lines, { { QStringLiteral("Details/linkSerialResetTimeout"), SilentResetTimeout } });
    if (QTest::currentTestFailed())
        return;
    lines.modems()->setFault(0, CModemEmulator::Silent);
    const QString ready = QStringLiteral("Получен ответ 'OK' на команду 'AT'");
    const int betaReady = m_beta->workLogText().count(ready);
    if (hangingUp) {
        // Beta's end goes away: Alpha's line starts a hang-up, whose "+++" waits for an "OK".
        QVERIFY(m_beta->stop());
        QVERIFY2(E2e::waitFor([&]() { return lines.modems()->commandBytes(0).contains("+++"); }, StepTimeout),
                 qPrintable(m_alpha->workLogText().right(2000)));
    }
    reload(QStringLiteral("abonents"));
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
    lines.modems()->setFault(0, CModemEmulator::NoFault);
    waitForMoreReceived();
    checkDelivered();
    QVERIFY(!m_alpha->workLogText().contains(QStringLiteral("Ошибка открытия COM порта")));
}

QTEST_GUILESS_MAIN(tst_ChannelStops)

#include "tst_channelstops.moc"
