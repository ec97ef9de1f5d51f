// The dedicated-line server over the null modem: both ends of one cable served by one
// server connect when the carrier comes, carry the test protocol's payload both ways,
// report both ends in order, and wait for the carrier again with the port open; the
// DTR pulse after a connection without keepConnection; calls are never placed.
#include "abonentdedicatedsettings.h"
#include "cchannelserver.h"
#include "ccompacket.h"
#include "cdedicatedplugin.h"
#include "cnullmodem.h"
#include "cserialtesthost.h"
#include "ctestinstallation.h"
#include "serialtestsettings.h"

#include <QtTest>

namespace {

const int Wait = 20000;

CIpTestProtocolConfig peer(qint64 payload, bool stayOpen)
{
    CIpTestProtocolConfig config;
    config.name = QStringLiteral("Peer");
    config.payloadBytes = payload;
    config.stayOpen = stayOpen;
    return config;
}

} // namespace

class tst_DedicatedChannelServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void carrierStartsAConnectionBothWays();
    void callIsAnsweredWithNotConnected();
    void carrierLossEndsTheConnectionAndItsReturnStartsANewOne();
    void dtrAfterAConnection_data();
    void dtrAfterAConnection();
    void staleInputDoesNotEndTheNextConnection();
    void reloadRebuildsLinesOnlyForPortsAndKeepConnection();

private:
    void startHost(qint64 payload, bool stayOpen);
    QString line(CNullModem::Side side) const { return m_cable->lineName(side); }

    CTestInstallation m_installation;
    CDedicatedPlugin m_plugin;
    std::unique_ptr<CNullModem> m_cable;
    std::unique_ptr<CSerialTestHost> m_host;
};

void tst_DedicatedChannelServer::initTestCase()
{
    QVERIFY(m_installation.isValid());
    SerialTestSettings::writeFastTimings(m_installation);
}

void tst_DedicatedChannelServer::init()
{
    m_cable = std::make_unique<CNullModem>(m_installation.root());
    QVERIFY(m_cable->start());
    CIpTestProtocol::resetCounts();
}

void tst_DedicatedChannelServer::cleanup()
{
    if (m_host)
        QVERIFY(m_host->stop());
    m_host.reset();
    m_cable.reset();
}

void tst_DedicatedChannelServer::startHost(qint64 payload, bool stayOpen)
{
    m_host = std::make_unique<CSerialTestHost>(&m_plugin, peer(payload, stayOpen));
    m_host->start();
}

void tst_DedicatedChannelServer::carrierStartsAConnectionBothWays()
{
    QVERIFY(SerialTestSettings::writeDedicatedSettings(
        m_installation, { SerialTestSettings::port(line(CNullModem::A)), SerialTestSettings::port(line(CNullModem::B)) }, true));
    startHost(30000, true);
    QTRY_COMPARE_WITH_TIMEOUT(CIpTestProtocol::receivedPayload(), qint64(60000), Wait);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->events().size(), 2, Wait);
    QVERIFY(m_host->events().contains(QStringLiteral("connected Peer 1")));
    QVERIFY(m_host->events().contains(QStringLiteral("connected Peer 2")));
    QVERIFY(m_host->server()->isHardwareOn());
    QVERIFY(!m_host->server()->hasFreeChannel());
    const QStringList texts = m_host->channelsState().history(line(CNullModem::A));
    const QStringList expected = { QStringLiteral("Инициализация"), QStringLiteral("COM порт открыт"),
                                   QStringLiteral("Ожидание соединения"), QStringLiteral("Соединение установлено"),
                                   QStringLiteral("Установлено соединение с 'Peer'") };
    for (const QString& text : expected)
        QVERIFY2(texts.contains(text), qPrintable(texts.join(QLatin1Char(','))));
    // A hang-up ends the connection with a Disconnect frame; both ends report it.
    m_host->disconnectFromAbonent(QStringLiteral("Peer"), 1);
    QTRY_VERIFY_WITH_TIMEOUT(m_host->events().contains(QStringLiteral("disconnected Peer 1 useful")), Wait);
    QTRY_VERIFY_WITH_TIMEOUT(m_host->events().contains(QStringLiteral("disconnected Peer 2 useful")), Wait);
}

void tst_DedicatedChannelServer::callIsAnsweredWithNotConnected()
{
    QVERIFY(SerialTestSettings::writeDedicatedSettings(m_installation, { SerialTestSettings::port(line(CNullModem::A)) }, true));
    startHost(0, true);
    AbonentDedicatedSettings abonent;
    abonent.port = line(CNullModem::A);
    m_host->connectToAbonent(QStringLiteral("Peer"), abonent.toByteArray());
    QTRY_COMPARE(m_host->events(), QStringList { QStringLiteral("notConnected Peer") });
    m_host->connectToAbonent(QStringLiteral("Other"), QByteArray("\x00\x00\x00\x07", 4));
    QTRY_COMPARE(m_host->events().size(), 2);
    QCOMPARE(m_host->events().at(1), QStringLiteral("notConnected Other"));
    QVERIFY(m_host->workLog().contains(
        QStringLiteral("0|Выделенный канал|Не удалось вызвать абонента 'Peer' т.к. не удалось найти свободный COM порт")));
}

void tst_DedicatedChannelServer::carrierLossEndsTheConnectionAndItsReturnStartsANewOne()
{
    QVERIFY(SerialTestSettings::writeDedicatedSettings(
        m_installation, { SerialTestSettings::port(line(CNullModem::A)), SerialTestSettings::port(line(CNullModem::B)) }, true));
    startHost(0, true);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->events().size(), 2, Wait);
    m_cable->setConnected(false);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->events().size(), 4, Wait);
    QVERIFY(m_host->events().contains(QStringLiteral("disconnected Peer 1 useless")));
    QVERIFY(m_host->events().contains(QStringLiteral("disconnected Peer 2 useless")));
    // The port stays open while the line waits for the far end again.
    QCOMPARE(m_host->workLog().lines().count(QStringLiteral("0|%1|COM порт открыт").arg(line(CNullModem::A))), 1);
    m_cable->setConnected(true);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->events().count(QStringLiteral("connected Peer 1")), 2, Wait);
    QCOMPARE(m_host->workLog().lines().count(QStringLiteral("0|%1|COM порт открыт").arg(line(CNullModem::A))), 1);
}

void tst_DedicatedChannelServer::dtrAfterAConnection_data()
{
    QTest::addColumn<bool>("keepConnection");
    QTest::addColumn<int>("changes");
    QTest::newRow("keep: DTR stays up") << true << 0;
    QTest::newRow("no keep: one DTR pulse") << false << 2;
}

// The exchange ends on its own; without keepConnection the line then drops DTR once,
// so that the far end sees the connection end, and raises it again for the next one
// before it reports the end.
void tst_DedicatedChannelServer::dtrAfterAConnection()
{
    QFETCH(bool, keepConnection);
    QFETCH(int, changes);
    QVERIFY(SerialTestSettings::writeDedicatedSettings(
        m_installation, { SerialTestSettings::port(line(CNullModem::A)), SerialTestSettings::port(line(CNullModem::B)) },
        keepConnection));
    CSimLineSignals& signalsA = m_cable->device(CNullModem::A).lineSignals();
    const quint32 before = signalsA.dataTerminalReadyChanges();
    startHost(1000, false);
    // Counted, not watched: the exchange may be over before the test looks at the line.
    QTRY_VERIFY_WITH_TIMEOUT(m_host->events().contains(QStringLiteral("disconnected Peer 1 useful")), Wait);
    // All it did before the end was reported has been done: DTR raised when the port
    // opened, then the pulse.
    QCOMPARE(int(signalsA.dataTerminalReadyChanges() - before), 1 + changes);
    QVERIFY(signalsA.dataTerminalReady());
}

// Bytes of an earlier connection (a late resend, the peer's Disconnect frame) that
// wait in the port when the carrier comes must not end the new connection.
void tst_DedicatedChannelServer::staleInputDoesNotEndTheNextConnection()
{
    QVERIFY(SerialTestSettings::writeDedicatedSettings(
        m_installation, { SerialTestSettings::port(line(CNullModem::A)), SerialTestSettings::port(line(CNullModem::B)) }, true));
    m_cable->setConnected(false);
    startHost(20000, true);
    // Both lines open, waiting for the far end's signals.
    QTRY_COMPARE_WITH_TIMEOUT(m_host->channelsState().state(line(CNullModem::A)), QStringLiteral("COM порт открыт"), Wait);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->channelsState().state(line(CNullModem::B)), QStringLiteral("COM порт открыт"), Wait);
    CComPacket disconnect;
    disconnect.type = CComPacket::Disconnect;
    disconnect.makePacket();
    QCOMPARE(m_cable->device(CNullModem::A).write(disconnect.frame), qint64(disconnect.frame.size()));
    QTest::qWait(100);
    m_cable->setConnected(true);
    QTRY_COMPARE_WITH_TIMEOUT(CIpTestProtocol::receivedPayload(), qint64(40000), Wait);
    const QString lost = QStringLiteral("0|%1|Потеряно соединение с абонентом ''").arg(line(CNullModem::A));
    QVERIFY2(!m_host->workLog().contains(lost), qPrintable(m_host->workLog().lines().join(QLatin1Char('\n'))));
    QCOMPARE(m_host->workLog().lines().count(QStringLiteral("0|%1|Соединение установлено").arg(line(CNullModem::A))), 1);
}

void tst_DedicatedChannelServer::reloadRebuildsLinesOnlyForPortsAndKeepConnection()
{
    const QList<ComPortSettings> ports = { SerialTestSettings::port(line(CNullModem::A)),
                                           SerialTestSettings::port(line(CNullModem::B)) };
    QVERIFY(SerialTestSettings::writeDedicatedSettings(m_installation, ports, true));
    startHost(0, true);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->events().size(), 2, Wait);

    QVERIFY(SerialTestSettings::writeDedicatedSettings(m_installation, ports, true, 512));
    m_host->settingsWasChanged();
    QTest::qWait(500);
    QCOMPARE(m_host->events().size(), 2);
    QVERIFY(!m_host->workLog().contains(QStringLiteral("0|Выделенный канал|Остановка")));

    QVERIFY(SerialTestSettings::writeDedicatedSettings(m_installation, ports, false, 512));
    m_host->settingsWasChanged();
    QTRY_VERIFY_WITH_TIMEOUT(m_host->events().contains(QStringLiteral("disconnected Peer 1 useless")), Wait);
    QVERIFY(m_host->workLog().contains(QStringLiteral("0|Выделенный канал|Остановка")));
    QTRY_VERIFY(m_host->channelsState().history(m_plugin.name()).contains(QStringLiteral("Выключен")));
    // The rebuilt lines connect again.
    QTRY_COMPARE_WITH_TIMEOUT(m_host->events().count(QStringLiteral("connected Peer 1")), 2, Wait);
}

QTEST_GUILESS_MAIN(tst_DedicatedChannelServer)
#include "tst_dedicatedchannelserver.moc"
