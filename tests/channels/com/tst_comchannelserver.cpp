// The modem channel's server over emulated modems: a call from one line of the server
// to another through the emulator carries the test protocol's payload both ways and
// reports both ends in order; the choice of port for a call; no free line; the stop.
#include "abonentcomsettings.h"
#include "ccomplugin.h"
#include "cchannelserver.h"
#include "cmodememulator.h"
#include "cserialtesthost.h"
#include "ctestinstallation.h"
#include "serialtestsettings.h"

#include <QtTest>

namespace {

// Timeout in milliseconds for every QTRY wait in these tests.
const int Wait = 20000;

QByteArray abonent(const QString& number, const QStringList& ports = QStringList())
{
    AbonentComSettings settings;
    // An empty ports list is passed unless the caller restricts the call to certain lines.
    settings.number = number;
    settings.ports = ports;
    return settings.toByteArray();
}

// The connection stays until the host hangs up: a protocol that ended on its own
// would hang up with its last frames still queued.
CIpTestProtocolConfig peer(qint64 payload)
{
    CIpTestProtocolConfig config;
    config.name = QStringLiteral("Peer");
    config.payloadBytes = payload;
    config.stayOpen = true;
    return config;
}

} // namespace

class tst_ComChannelServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void callCarriesPayloadAndReportsBothEnds();
    void callTakesAnAllowedFreePort();
    void noFreePortFailsTheCall();
    void damagedAbonentFailsTheCall();
    void stopWhileFreeSendsNoEscape();
    void inactivePortTakesNoLineAndNoNumber();
    void reloadRebuildsLinesOnlyForPortChanges();

private:
    void startHost(qint64 payload = 0);
    void waitFree();

    CTestInstallation m_installation;
    CComPlugin m_plugin;
    std::unique_ptr<CModemEmulator> m_modems;
    std::unique_ptr<CSerialTestHost> m_host;
};

void tst_ComChannelServer::initTestCase()
{
    QVERIFY(m_installation.isValid());
    // Written once, since the same installation serves every test function.
    SerialTestSettings::writeFastTimings(m_installation);
}

void tst_ComChannelServer::init()
{
    // Each test gets a fresh emulator with three modems numbered 101 to 103. The default settings
    // configure only the first two lines.
    m_modems = std::make_unique<CModemEmulator>(m_installation.root());
    m_modems->addModem(QStringLiteral("101"));
    m_modems->addModem(QStringLiteral("102"));
    m_modems->addModem(QStringLiteral("103"));
    m_modems->setRingInterval(200);
    m_modems->setGuardTime(300);
    QVERIFY(m_modems->start());
    QVERIFY(SerialTestSettings::writeComSettings(
        m_installation, { SerialTestSettings::port(m_modems->lineName(0), QStringLiteral("AT&FE1V1X4&C1&D2S0=0\\r")),
                          SerialTestSettings::port(m_modems->lineName(1), QStringLiteral("ATZ\\r")) }));
    // The protocol's counters outlive a single host, so they are reset to keep one test's payload
    // out of the next.
    CIpTestProtocol::resetCounts();
}

void tst_ComChannelServer::cleanup()
{
    // Stopping must succeed. The host is destroyed before the emulator, so its lines close before
    // the modems go away.
    if (m_host)
        QVERIFY(m_host->stop());
    m_host.reset();
    m_modems.reset();
}

void tst_ComChannelServer::startHost(qint64 payload)
{
    m_host = std::make_unique<CSerialTestHost>(&m_plugin, peer(payload));
    m_host->start();
}

void tst_ComChannelServer::waitFree()
{
    // Both configured lines must reach the free state text, and the server must report a free
    // channel with its hardware on, before a call is placed.
    QTRY_COMPARE_WITH_TIMEOUT(m_host->channelsState().state(m_modems->lineName(0)), QStringLiteral("Свободен"), Wait);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->channelsState().state(m_modems->lineName(1)), QStringLiteral("Свободен"), Wait);
    QVERIFY(m_host->server()->hasFreeChannel());
    QVERIFY(m_host->server()->isHardwareOn());
}

void tst_ComChannelServer::callCarriesPayloadAndReportsBothEnds()
{
    // Each end sends 20000 payload bytes, so the received total across both ends reaches 40000.
    startHost(20000);
    waitFree();
    m_host->connectToAbonent(QStringLiteral("Peer"), abonent(QStringLiteral("102")));
    QTRY_COMPARE_WITH_TIMEOUT(CIpTestProtocol::receivedPayload(), qint64(40000), Wait);
    // Two events mean both lines reported connected; the hang-up then must bring the count to
    // four.
    QTRY_COMPARE_WITH_TIMEOUT(m_host->events().size(), 2, Wait);
    m_host->disconnectFromAbonent(QStringLiteral("peer"), -1);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->events().size(), 4, Wait);
    const QStringList events = m_host->events();
    // The lines report as connection ids 1 and 2; each needs a connect followed later by a useful
    // disconnect.
    for (int line : { 1, 2 }) {
        const int connected = events.indexOf(QStringLiteral("connected Peer %1").arg(line));
        QVERIFY2(connected >= 0, qPrintable(events.join(QLatin1Char(','))));
        QVERIFY(events.indexOf(QStringLiteral("disconnected Peer %1 useful").arg(line)) > connected);
    }
    QVERIFY(m_modems->commands(0).contains(QStringLiteral("ATD102")));
    QVERIFY(m_modems->commands(1).contains(QStringLiteral("ATA")));
    const QString line0 = m_modems->lineName(0);
    QVERIFY(m_host->workLog().contains(QStringLiteral("0|%1|Вызов 'Peer' (102). Запись команды: ATD102").arg(line0)));
    QVERIFY(m_host->channelsState().history(line0).contains(QStringLiteral("Соединение установлено: CONNECT 115200")));
    QVERIFY(m_host->channelsState().history(line0).contains(QStringLiteral("Установлено соединение с 'Peer'")));
    // Both lines hang up and come back as free lines.
    waitFree();
}

void tst_ComChannelServer::callTakesAnAllowedFreePort()
{
    startHost();
    waitFree();
    m_host->connectToAbonent(QStringLiteral("Peer"), abonent(QStringLiteral("101"), { m_modems->lineName(1) }));
    QTRY_VERIFY_WITH_TIMEOUT(m_modems->commands(1).contains(QStringLiteral("ATD101")), Wait);
    QTRY_VERIFY_WITH_TIMEOUT(m_modems->commands(0).contains(QStringLiteral("ATA")), Wait);
    QVERIFY(!m_modems->commands(0).contains(QStringLiteral("ATD101")));
    QTRY_COMPARE_WITH_TIMEOUT(m_host->events().size(), 2, Wait);
}

void tst_ComChannelServer::noFreePortFailsTheCall()
{
    startHost();
    waitFree();
    // COM3 is not a configured line, so no allowed port is free and the call fails without any
    // dial command.
    m_host->connectToAbonent(QStringLiteral("Peer"), abonent(QStringLiteral("101"), { QStringLiteral("COM3") }));
    QTRY_COMPARE_WITH_TIMEOUT(m_host->events(), QStringList { QStringLiteral("notConnected Peer") }, Wait);
    QVERIFY(m_host->workLog().contains(
        QStringLiteral("0|Коммутируемый канал|Не удалось вызвать абонента 'Peer' т.к. не удалось найти свободный COM порт")));
    QVERIFY(!m_modems->commands(0).join(QString()).contains(QStringLiteral("ATD")));
}

void tst_ComChannelServer::damagedAbonentFailsTheCall()
{
    startHost();
    // Two zero bytes do not read as an abonent record, so the call fails without waiting for free
    // lines.
    m_host->connectToAbonent(QStringLiteral("Peer"), QByteArray("\x00\x00", 2));
    QTRY_COMPARE_WITH_TIMEOUT(m_host->events(), QStringList { QStringLiteral("notConnected Peer") }, Wait);
}

void tst_ComChannelServer::stopWhileFreeSendsNoEscape()
{
    startHost();
    waitFree();
    // DTR is up while idle. After the stop it must drop, and no +++ escape goes to either modem
    // because no call was up.
    QVERIFY(m_modems->dataTerminalReady(0));
    QVERIFY(m_host->stop());
    QCOMPARE(m_host->groupState(), QStringLiteral("Выключен"));
    QVERIFY(m_host->channelsState().history(m_plugin.name()).contains(QStringLiteral("Выключение")));
    QTRY_VERIFY_WITH_TIMEOUT(!m_modems->dataTerminalReady(0), Wait);
    QVERIFY(!m_modems->commandBytes(0).contains("+++"));
    QVERIFY(!m_modems->commandBytes(1).contains("+++"));
    // state(name) skips removed rows, so an empty answer means the stop removed the line's row.
    QVERIFY(m_host->channelsState().state(m_modems->lineName(0)).isEmpty()); // the row is gone
}

void tst_ComChannelServer::inactivePortTakesNoLineAndNoNumber()
{
    QVERIFY(SerialTestSettings::writeComSettings(
        m_installation, { SerialTestSettings::port(m_modems->lineName(0)),
                          SerialTestSettings::port(m_modems->lineName(1), QString(), false),
                          SerialTestSettings::port(m_modems->lineName(2)) }));
    startHost();
    // The call goes out on the first line and is answered on the third: both must be up.
    for (int line : { 0, 2 })
        QTRY_COMPARE_WITH_TIMEOUT(m_host->channelsState().state(m_modems->lineName(line)), QStringLiteral("Свободен"), Wait);
    // An inactive port never gets a row in the channels state.
    QVERIFY(m_host->channelsState().history(m_modems->lineName(1)).isEmpty());
    // The third port of the file is the second line: connection id 2.
    m_host->connectToAbonent(QStringLiteral("Peer"), abonent(QStringLiteral("103"), { m_modems->lineName(0) }));
    QTRY_COMPARE_WITH_TIMEOUT(m_host->events().size(), 2, Wait);
    QVERIFY(m_host->events().contains(QStringLiteral("connected Peer 1")));
    QVERIFY(m_host->events().contains(QStringLiteral("connected Peer 2")));
}

void tst_ComChannelServer::reloadRebuildsLinesOnlyForPortChanges()
{
    const QList<ComPortSettings> ports = { SerialTestSettings::port(m_modems->lineName(0)),
                                           SerialTestSettings::port(m_modems->lineName(1)) };
    QVERIFY(SerialTestSettings::writeComSettings(m_installation, ports));
    startHost();
    waitFree();
    m_host->connectToAbonent(QStringLiteral("Peer"), abonent(QStringLiteral("102")));
    QTRY_COMPARE_WITH_TIMEOUT(m_host->events().size(), 2, Wait);

    // Only the block size changes: the lines are kept, no stop is logged, and the call survives
    // the 500 ms wait.
    QVERIFY(SerialTestSettings::writeComSettings(m_installation, ports, 512));
    m_host->settingsWasChanged();
    QTest::qWait(500);
    QCOMPARE(m_host->events().size(), 2);
    QVERIFY(!m_host->workLog().contains(QStringLiteral("0|Коммутируемый канал|Остановка")));

    QList<ComPortSettings> changed = ports;
    changed[1].initString = QStringLiteral("ATZ\\r");
    QVERIFY(SerialTestSettings::writeComSettings(m_installation, changed, 512));
    m_host->settingsWasChanged();
    QTRY_COMPARE_WITH_TIMEOUT(m_host->events().size(), 4, Wait);
    QVERIFY(m_host->workLog().contains(QStringLiteral("0|Коммутируемый канал|Остановка")));
    QVERIFY(m_host->events().contains(QStringLiteral("disconnected Peer 1 useless")));
    waitFree();
}

QTEST_GUILESS_MAIN(tst_ComChannelServer)
#include "tst_comchannelserver.moc"
