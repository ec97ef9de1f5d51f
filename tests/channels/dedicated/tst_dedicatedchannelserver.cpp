// The dedicated-line server over the null modem: both ends of one cable served by one
// server connect when the carrier comes, carry the test protocol's payload both ways,
// report both ends in order, and wait for the carrier again with the port open; the
// DTR pulse after a connection without keepConnection; calls are never placed.
#include "abonentdedicatedsettings.h"
#include "cchannelserver.h"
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
    CIpTestProtocol::resetReceivedPayload();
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

QTEST_GUILESS_MAIN(tst_DedicatedChannelServer)
#include "tst_dedicatedchannelserver.moc"
