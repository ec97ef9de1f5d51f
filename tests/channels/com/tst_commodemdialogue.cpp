// The modem line's dialogue: what each modem reply does to a call in each direction
// (the state text the line shows and the signal the host gets), then the line hangs
// up and becomes free again. The modem is an emulated one whose answer to ATD or ATA
// is scripted; its echo of the command ("ATD555\r") comes first, as from a real modem.
#include "abonentcomsettings.h"
#include "ccomplugin.h"
#include "cchannelserver.h"
#include "cmodememulator.h"
#include "cserialtesthost.h"
#include "ctestinstallation.h"
#include "serialtestsettings.h"

#include <QtTest>

namespace {

const int Wait = 15000;

QByteArray abonent(const QString& number)
{
    AbonentComSettings settings;
    settings.number = number;
    return settings.toByteArray();
}

} // namespace

class tst_ComModemDialogue : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void modemRepliesDecideTheCall_data();
    void modemRepliesDecideTheCall();

private:
    CTestInstallation m_installation;
    CComPlugin m_plugin;
};

void tst_ComModemDialogue::initTestCase()
{
    QVERIFY(m_installation.isValid());
    SerialTestSettings::writeFastTimings(m_installation);
    m_installation.writeSetting(QStringLiteral("Details/linkSerialConnectTimeout"), 1000);
}

void tst_ComModemDialogue::modemRepliesDecideTheCall_data()
{
    QTest::addColumn<bool>("outgoing");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("stateText");
    QTest::addColumn<QStringList>("events");

    const QString failed = QStringLiteral("Не удалось установить соединение: %1");
    const QStringList notConnected = { QStringLiteral("notConnected Called") };
    // No carrier comes with a scripted CONNECT, so the protocol ends at once.
    QTest::newRow("out CONNECT 9600") << true << QByteArray("\r\nCONNECT 9600\r\n")
                                      << QStringLiteral("Соединение установлено: CONNECT 9600")
                                      << QStringList { QStringLiteral("disconnected Called 1 useless") };
    QTest::newRow("out bare CONNECT") << true << QByteArray("\r\nCONNECT\r\n")
                                      << failed.arg(QStringLiteral("превышено время ожидания")) << notConnected;
    QTest::newRow("out BUSY") << true << QByteArray("\r\nBUSY\r\n") << failed.arg(QStringLiteral("BUSY")) << notConnected;
    QTest::newRow("out OK") << true << QByteArray("\r\nOK\r\n") << failed.arg(QStringLiteral("OK")) << notConnected;
    QTest::newRow("out RING") << true << QByteArray("\r\nRING\r\n") << failed.arg(QStringLiteral("RING")) << notConnected;
    QTest::newRow("out echo of ATA") << true << QByteArray("\nATA\r\r\n") << failed.arg(QStringLiteral("ATA")) << notConnected;
    QTest::newRow("out silence") << true << QByteArray(" ") << failed.arg(QStringLiteral("превышено время ожидания"))
                                 << notConnected;
    QTest::newRow("in CONNECT 9600") << false << QByteArray("\r\nCONNECT 9600\r\n")
                                     << QStringLiteral("Соединение установлено: CONNECT 9600") << QStringList();
    QTest::newRow("in echo of a dial") << false << QByteArray("\nATD5\r\r\n") << failed.arg(QStringLiteral("ATD5"))
                                       << QStringList();
    QTest::newRow("in OK") << false << QByteArray("\r\nOK\r\n") << failed.arg(QStringLiteral("OK")) << QStringList();
    // Further rings of the same call do not end the wait for CONNECT.
    QTest::newRow("in RING again") << false << QByteArray("\r\nRING\r\n")
                                   << failed.arg(QStringLiteral("превышено время ожидания")) << QStringList();
}

void tst_ComModemDialogue::modemRepliesDecideTheCall()
{
    QFETCH(bool, outgoing);
    QFETCH(QByteArray, reply);
    QFETCH(QString, stateText);
    QFETCH(QStringList, events);

    CModemEmulator modems(m_installation.root());
    modems.addModem(QStringLiteral("101"));
    modems.setRingInterval(200);
    modems.setMaxRings(100);
    modems.setScriptedReply(0, reply);
    QVERIFY(modems.start());
    const QString port = modems.lineName(0);
    QVERIFY(SerialTestSettings::writeComSettings(m_installation, { SerialTestSettings::port(port) }));
    CSerialTestHost host(&m_plugin, CIpTestProtocolConfig {});
    host.start();
    QTRY_COMPARE_WITH_TIMEOUT(host.channelsState().state(port), QStringLiteral("Свободен"), Wait);

    if (outgoing) {
        host.connectToAbonent(QStringLiteral("Called"), abonent(QStringLiteral("555")));
        QTRY_VERIFY_WITH_TIMEOUT(modems.commands(0).contains(QStringLiteral("ATD555")), Wait);
    } else {
        modems.startRinging(0);
        QTRY_VERIFY_WITH_TIMEOUT(modems.commands(0).contains(QStringLiteral("ATA")), Wait);
    }
    QTRY_VERIFY2_WITH_TIMEOUT(host.channelsState().history(port).contains(stateText),
                              qPrintable(host.channelsState().history(port).join(QLatin1Char(','))), Wait);
    QTRY_VERIFY_WITH_TIMEOUT(host.workLog().contains(QStringLiteral("0|%1|%2").arg(port, stateText)), Wait);
    // Every attempt ends in a hang-up and a free line again.
    host.channelsState().clearHistory();
    QTRY_VERIFY_WITH_TIMEOUT(host.channelsState().history(port).contains(QStringLiteral("Свободен")), Wait);
    QCOMPARE(host.events(), events);
    QVERIFY(modems.commands(0).contains(QStringLiteral("ATH")));
    QVERIFY(host.stop());
}

QTEST_GUILESS_MAIN(tst_ComModemDialogue)
#include "tst_commodemdialogue.moc"
