// The modem line against a misbehaving modem: a carrier at the open, DSR lost while
// free, a modem that never answers "AT" (the pause grows, one counter for all lines),
// a noisy modem, and a device unplugged while the line is free.
#include "ccomplugin.h"
#include "cchannelserver.h"
#include "cmodememulator.h"
#include "cserialtesthost.h"
#include "ctestinstallation.h"
#include "serialtestsettings.h"

#include <QtTest>

namespace {

const int Wait = 15000;

bool anyStartsWith(const QStringList& lines, const QString& start)
{
    return std::any_of(lines.cbegin(), lines.cend(), [&start](const QString& line) { return line.startsWith(start); });
}

} // namespace

class tst_ComModemLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void silentModemsShareOneGrowingPause();
    void carrierAtOpenHangsUpBeforeAnyAt();
    void dsrLostWhileFreeWaitsForTheDevice();
    void noisyReplyIsAWrongAnswer();
    void unpluggedDeviceResetsTheLine_data();
    void unpluggedDeviceResetsTheLine();

private:
    void startHost(int lines = 1);
    QString port(int modem) const { return m_modems->lineName(modem); }
    QVector<qint64> pausesAfterFirstAt() const;

    CTestInstallation m_installation;
    CComPlugin m_plugin;
    std::unique_ptr<CModemEmulator> m_modems;
    std::unique_ptr<CSerialTestHost> m_host;
};

void tst_ComModemLine::initTestCase()
{
    QVERIFY(m_installation.isValid());
    SerialTestSettings::writeFastTimings(m_installation);
}

void tst_ComModemLine::init()
{
    m_modems = std::make_unique<CModemEmulator>(m_installation.root());
    m_modems->addModem(QStringLiteral("101"));
    m_modems->addModem(QStringLiteral("102"));
}

void tst_ComModemLine::cleanup()
{
    if (m_host)
        QVERIFY(m_host->stop());
    m_host.reset();
    m_modems.reset();
}

void tst_ComModemLine::startHost(int lines)
{
    QVERIFY(m_modems->start());
    QList<ComPortSettings> ports;
    for (int i = 0; i < lines; ++i)
        ports << SerialTestSettings::port(port(i));
    QVERIFY(SerialTestSettings::writeComSettings(m_installation, ports));
    m_host = std::make_unique<CSerialTestHost>(&m_plugin, CIpTestProtocolConfig {});
    m_host->start();
}

// For each of the first two modems, the time from its first "AT" to its second,
// both watched at once so that the pauses are measured in the same run; -1 where no
// second "AT" came.
QVector<qint64> tst_ComModemLine::pausesAfterFirstAt() const
{
    QVector<qint64> firstAt(2, -1);
    QVector<qint64> pauses(2, -1);
    QElapsedTimer clock;
    clock.start();
    while (pauses.contains(-1) && clock.elapsed() < Wait) {
        for (int modem : { 0, 1 }) {
            const int count = m_modems->commands(modem).count(QStringLiteral("AT"));
            if (count >= 1 && firstAt[modem] < 0)
                firstAt[modem] = clock.elapsed();
            if (count >= 2 && pauses[modem] < 0)
                pauses[modem] = clock.elapsed() - firstAt[modem];
        }
        QTest::qWait(10);
    }
    return pauses;
}

// Without an answer "AT" is repeated after 2, 3, ... seconds; both lines raise the
// same counter, so the second line to miss its answer waits a second longer than the
// first. Per line, or without growth, both would wait alike.
void tst_ComModemLine::silentModemsShareOneGrowingPause()
{
    m_modems->setFault(0, CModemEmulator::Silent);
    m_modems->setFault(1, CModemEmulator::Silent);
    startHost(2);
    const QString noAnswer = QStringLiteral("Нет ответа на команду 'AT'");
    const QVector<qint64> pauses = pausesAfterFirstAt();
    QVERIFY(!pauses.contains(-1));
    const qint64 shorter = qMin(pauses[0], pauses[1]);
    const qint64 longer = qMax(pauses[0], pauses[1]);
    QVERIFY2(longer > shorter + shorter / 5, qPrintable(QStringLiteral("%1 %2").arg(shorter).arg(longer)));
    QVERIFY(m_host->channelsState().history(port(1)).contains(noAnswer));
    QVERIFY(m_host->workLog().contains(QStringLiteral("0|%1|%2").arg(port(0), noAnswer)));
    // Any answer sets the counter back.
    m_modems->setFault(0, CModemEmulator::NoFault);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->channelsState().state(port(0)), QStringLiteral("Свободен"), Wait);
}

void tst_ComModemLine::carrierAtOpenHangsUpBeforeAnyAt()
{
    m_modems->setFault(0, CModemEmulator::DcdStuckHigh);
    startHost();
    QTRY_VERIFY_WITH_TIMEOUT(m_modems->commands(0).contains(QStringLiteral("ATH")), Wait);
    // What comes after the first hang-up is no part of the claim, however late it is read.
    const QStringList commands = m_modems->commands(0);
    const QStringList beforeHangUp = commands.mid(0, commands.indexOf(QStringLiteral("ATH")));
    QCOMPARE(beforeHangUp, QStringList { QStringLiteral("+++") });
    QVERIFY(!m_host->channelsState().history(port(0)).contains(QStringLiteral("Устройство включено")));
    QVERIFY(!m_host->server()->hasFreeChannel());
}

void tst_ComModemLine::dsrLostWhileFreeWaitsForTheDevice()
{
    startHost();
    QTRY_COMPARE_WITH_TIMEOUT(m_host->channelsState().state(port(0)), QStringLiteral("Свободен"), Wait);
    QVERIFY(m_host->server()->hasFreeChannel());
    m_modems->setFault(0, CModemEmulator::DsrLow);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->channelsState().state(port(0)), QStringLiteral("COM порт открыт"), Wait);
    QVERIFY(!m_host->server()->hasFreeChannel());
    QVERIFY(!m_host->server()->isHardwareOn());
    m_modems->setFault(0, CModemEmulator::NoFault);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->channelsState().state(port(0)), QStringLiteral("Свободен"), Wait);
    QVERIFY(!m_modems->commandBytes(0).contains("+++"));
}

void tst_ComModemLine::noisyReplyIsAWrongAnswer()
{
    m_modems->setFault(0, CModemEmulator::Garbage);
    startHost();
    QTRY_VERIFY_WITH_TIMEOUT(anyStartsWith(m_host->channelsState().history(port(0)),
                                           QStringLiteral("Неверный ответ на команду 'AT': ")),
                             Wait);
    m_modems->setFault(0, CModemEmulator::NoFault);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->channelsState().state(port(0)), QStringLiteral("Свободен"), Wait);
}

void tst_ComModemLine::unpluggedDeviceResetsTheLine_data()
{
    QTest::addColumn<bool>("dsrLostFirst");
    QTest::newRow("free line") << false;
    QTest::newRow("line waiting for the device") << true;
}

// The vanished device is a port error that resets the line (it is not ignored), also
// while the line only watches DSR, and the line opens again once the device is back.
void tst_ComModemLine::unpluggedDeviceResetsTheLine()
{
    QFETCH(bool, dsrLostFirst);
    startHost();
    QTRY_COMPARE_WITH_TIMEOUT(m_host->channelsState().state(port(0)), QStringLiteral("Свободен"), Wait);
    if (dsrLostFirst) {
        m_modems->setFault(0, CModemEmulator::DsrLow);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->channelsState().state(port(0)), QStringLiteral("COM порт открыт"), Wait);
    }
    m_modems->setFault(0, CModemEmulator::Unplugged);
    QTRY_VERIFY_WITH_TIMEOUT(anyStartsWith(m_host->workLog().lines(), QStringLiteral("1|%1|COM port error: ").arg(port(0))),
                             Wait);
    QTRY_VERIFY_WITH_TIMEOUT(anyStartsWith(m_host->channelsState().history(port(0)),
                                           QStringLiteral("Ошибка открытия COM порта. ")),
                             Wait);
    QVERIFY(!m_host->server()->hasFreeChannel());
    m_host->channelsState().clearHistory();
    m_modems->setFault(0, CModemEmulator::NoFault);
    QTRY_VERIFY_WITH_TIMEOUT(m_host->channelsState().history(port(0)).contains(QStringLiteral("Свободен")), Wait);
}

QTEST_GUILESS_MAIN(tst_ComModemLine)
#include "tst_commodemline.moc"
