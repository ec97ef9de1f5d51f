// The modem emulator the modem channel's tests rely on, seen from two serial lines: the
// AT dialogue with echo and both result forms, a call answered after S0 rings, the
// escape only between guard times, hang-up by ATH or by a DTR drop with "NO CARRIER" to
// the peer, and the pacing of the data.
#include "cmodememulator.h"
#include "cserialline.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// init hands this to setGuardTime; the escape test waits twice it so the silence around "+++"
// surely exceeds the guard time, and waits three times it before concluding that no OK came.
const int GuardTime = 200;

// Reads from the line until text arrived or msecs passed; returns all that came.
QByteArray readUntil(CSerialLine& line, const QByteArray& text, int msecs = 3000)
{
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    // The loop ends at the first read whose total holds text, so bytes that came with it are
    // returned as well; on a timeout the partial bytes are returned, so a failed QCOMPARE shows
    // what did arrive.
    while (!got.contains(text) && clock.elapsed() < msecs) {
        line.waitForReadyRead(10);
        got += line.readAll();
    }
    return got;
}

} // namespace

// Before each test, init builds a fresh emulator with modem 0 at "101" and modem 1 at "102", and
// opens line a on modem 0 and line b on modem 1 with DTR up.
class tst_ModemEmulator : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void commandsGetHayesReplies_data();
    void commandsGetHayesReplies();
    void callAnsweredAfterRings();
    void escapeNeedsSilenceOnBothSides();
    void dtrDropHangsUp();
    void dataIsPacedAtTheBitRate();

private:
    std::unique_ptr<CSerialLine> openLine(int modem);
    void call();

    QTemporaryDir m_dir;
    std::unique_ptr<CModemEmulator> m_modems;
    std::unique_ptr<CSerialLine> m_a;
    std::unique_ptr<CSerialLine> m_b;
};

void tst_ModemEmulator::init()
{
    m_modems = std::make_unique<CModemEmulator>(m_dir.path());
    m_modems->addModem(QStringLiteral("101"));
    m_modems->addModem(QStringLiteral("102"));
    // With 100 ms between rings, the two rings of S0=2 take about 200 ms rather than the 1000 ms
    // default.
    m_modems->setRingInterval(100);
    m_modems->setGuardTime(GuardTime);
    // addModem is only valid before start(), so both modems are added first, and the lines are
    // opened after it.
    QVERIFY(m_modems->start());
    m_a = openLine(0);
    m_b = openLine(1);
    QVERIFY(m_a && m_b);
}

void tst_ModemEmulator::cleanup()
{
    // The lines are closed before the emulator that serves them, the reverse of the order init
    // made them.
    m_a.reset();
    m_b.reset();
    m_modems.reset();
}

std::unique_ptr<CSerialLine> tst_ModemEmulator::openLine(int modem)
{
    std::unique_ptr<CSerialLine> line(CSerialLine::create(m_modems->lineName(modem)));
    if (!line->open())
        return nullptr;
    // The modem's DTR flag starts false; raising it here gives dtrDropHangsUp a real drop to make
    // under the default &D2.
    line->setDataTerminalReady(true);
    return line;
}

void tst_ModemEmulator::commandsGetHayesReplies_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("reply");
    // A verbose reply is the echoed command, then the result framed by CR LF: "AT\r" plus
    // "\r\nOK\r\n".
    QTest::newRow("AT") << QByteArray("AT\r") << QByteArray("AT\r\r\nOK\r\n");
    QTest::newRow("init string") << QByteArray("AT&FE1V1X4&C1&D2S0=0\r") << QByteArray("AT&FE1V1X4&C1&D2S0=0\r\r\nOK\r\n");
    QTest::newRow("lower case, ATZ") << QByteArray("atz\r") << QByteArray("atz\r\r\nOK\r\n");
    QTest::newRow("echo off") << QByteArray("ATE0\r") << QByteArray("ATE0\r\r\nOK\r\n");
    // V0 already applies to its own reply, which becomes the digit and a bare CR with no leading
    // CR LF.
    QTest::newRow("numeric results") << QByteArray("ATV0\r") << QByteArray("ATV0\r0\r");
    QTest::newRow("unknown command") << QByteArray("ATY\r") << QByteArray("ATY\r\r\nERROR\r\n");
    QTest::newRow("answer without a ring") << QByteArray("ATA\r") << QByteArray("ATA\r\r\nNO CARRIER\r\n");
    QTest::newRow("unknown number") << QByteArray("ATD999\r") << QByteArray("ATD999\r\r\nNO CARRIER\r\n");
    // Outside a connection "+++" is an ordinary line with no AT, so it is echoed but gets no
    // result: only one OK comes back for the two lines.
    QTest::newRow("not a command") << QByteArray("+++\rAT\r") << QByteArray("+++\rAT\r\r\nOK\r\n");
}

void tst_ModemEmulator::commandsGetHayesReplies()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, reply);
    m_a->write(command);
    m_a->waitForBytesWritten(1000);
    const QByteArray got = readUntil(*m_a, reply);
    QCOMPARE(got, reply);
}

// Modem 1 answers on its own after two rings; the bit rate is 0, so both sides report 115200. The
// tone letter and the space in "ATDT 102" still reach number 102.
void tst_ModemEmulator::call()
{
    m_b->write("ATS0=2\r");
    QVERIFY(readUntil(*m_b, "OK\r\n").endsWith("OK\r\n"));
    m_a->write("ATDT 102\r");
    m_a->waitForBytesWritten(1000);
    QVERIFY(readUntil(*m_a, "CONNECT 115200\r\n").contains("CONNECT 115200\r\n"));
    QVERIFY(readUntil(*m_b, "CONNECT 115200\r\n").contains("CONNECT 115200\r\n"));
}

void tst_ModemEmulator::callAnsweredAfterRings()
{
    m_b->write("ATS0=2\r");
    QVERIFY(readUntil(*m_b, "OK\r\n").endsWith("OK\r\n"));
    m_a->write("ATD102\r");
    m_a->waitForBytesWritten(1000);
    bool sawRingIndicator = false;
    QByteArray callee;
    QElapsedTimer clock;
    clock.start();
    // RI is up only for the first half of each 100 ms ring interval, so it is sampled every 5 ms
    // between reads instead of once.
    while (!callee.contains("CONNECT") && clock.elapsed() < 15000) {
        sawRingIndicator |= bool(m_b->pinoutSignals() & QSerialPort::RingIndicatorSignal);
        m_b->waitForReadyRead(5);
        callee += m_b->readAll();
    }
    // Exactly two RINGs come before CONNECT, because S0=2 answers on the second ring.
    QCOMPARE(callee, QByteArray("\r\nRING\r\n\r\nRING\r\n\r\nCONNECT 115200\r\n"));
    QVERIFY(sawRingIndicator);
    QVERIFY(readUntil(*m_a, "CONNECT 115200\r\n").endsWith("\r\nCONNECT 115200\r\n"));
    // QTRY_VERIFY retries until its timeout, since the carrier is checked through the line's
    // signals rather than with the text already read.
    QTRY_VERIFY(m_a->pinoutSignals() & QSerialPort::DataCarrierDetectSignal);
    QVERIFY(m_b->pinoutSignals() & QSerialPort::DataCarrierDetectSignal);
    QVERIFY(!(m_b->pinoutSignals() & QSerialPort::RingIndicatorSignal));
    QVERIFY(m_modems->isOnline(0) && m_modems->isOnline(1));
}

void tst_ModemEmulator::escapeNeedsSilenceOnBothSides()
{
    call();
    QTest::qWait(GuardTime * 2);
    m_a->write("x+++y");
    m_a->waitForBytesWritten(1000);
    // A "+++" with data on both sides is carried as plain data: the peer gets all five bytes.
    QCOMPARE(readUntil(*m_b, "x+++y"), QByteArray("x+++y"));
    // Data, not an escape: no OK, and still online.
    QVERIFY(readUntil(*m_a, "OK", GuardTime * 3).isEmpty());
    QTest::qWait(GuardTime * 2);
    m_a->write("+++");
    m_a->waitForBytesWritten(1000);
    // The escape's own "+++" is not echoed back; it has already gone to the peer as data, which is
    // why b later reads "+++" before "NO CARRIER".
    QCOMPARE(readUntil(*m_a, "OK\r\n"), QByteArray("\r\nOK\r\n"));
    m_a->write("ATH\r");
    QVERIFY(readUntil(*m_a, "OK\r\n").endsWith("OK\r\n"));
    QVERIFY(readUntil(*m_b, "NO CARRIER\r\n").endsWith("+++\r\nNO CARRIER\r\n"));
    QTRY_VERIFY(!(m_b->pinoutSignals() & QSerialPort::DataCarrierDetectSignal));
    QVERIFY(!m_modems->isOnline(0) && !m_modems->isOnline(1));
}

void tst_ModemEmulator::dtrDropHangsUp()
{
    call();
    // Under the default &D2, a DTR drop on b ends the call, and the caller a gets "NO CARRIER" and
    // loses its carrier.
    m_b->setDataTerminalReady(false);
    QVERIFY(readUntil(*m_a, "NO CARRIER\r\n").endsWith("\r\nNO CARRIER\r\n"));
    QTRY_VERIFY(!(m_a->pinoutSignals() & QSerialPort::DataCarrierDetectSignal));
}

void tst_ModemEmulator::dataIsPacedAtTheBitRate()
{
    // The rate is set before dialling, so CONNECT reports 9600; with S0=1 the callee answers on
    // the first ring.
    m_modems->setBitRate(9600);
    m_b->write("ATS0=1\r");
    QVERIFY(readUntil(*m_b, "OK\r\n").endsWith("OK\r\n"));
    m_a->write("ATD102\r");
    QVERIFY(readUntil(*m_a, "CONNECT 9600\r\n").contains("CONNECT 9600\r\n"));
    // b's CONNECT is drained first, so every later read from b holds only data and got can be
    // compared to data exactly.
    readUntil(*m_b, "CONNECT 9600\r\n");
    // A second's worth at 9600 bit/s: paced, it reaches the peer in many small pieces,
    // where an unpaced line hands it over at once.
    const QByteArray data(960, 'd');
    m_a->write(data);
    QByteArray got;
    int pieces = 0;
    QElapsedTimer clock;
    clock.start();
    while (got.size() < data.size() && clock.elapsed() < 15000) {
        // A zero wait lets a's pending write go out without blocking the loop that reads b.
        m_a->waitForBytesWritten(0);
        m_b->waitForReadyRead(10);
        const QByteArray piece = m_b->readAll();
        pieces += piece.isEmpty() ? 0 : 1;
        got += piece;
    }
    QCOMPARE(got, data);
    QVERIFY2(pieces >= 10, qPrintable(QString::number(pieces)));
}

QTEST_GUILESS_MAIN(tst_ModemEmulator)
#include "tst_modememulator.moc"
