// Guards the serial lines without hardware: a "sim:" line runs the same QSerialPort code
// as a COM port and shows the modem signals the far end sets; the null-modem cable
// joins two of them, DTR to DSR and DCD; output still on the wire counts as unwritten;
// an idle wait is no port error.
#include "cnullmodem.h"
#include "cqtserialline.h"
#include "csimlinedevice.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

using Line = std::unique_ptr<CSerialLine>;

Line openLine(const QString& name)
{
    Line line(CSerialLine::create(name));
    if (!line->open())
        return nullptr;
    line->setBaudRate(115200);
    line->setDataBits(QSerialPort::Data8);
    line->setParity(QSerialPort::NoParity);
    line->setStopBits(QSerialPort::OneStop);
    line->setFlowControl(QSerialPort::NoFlowControl);
    return line;
}

QByteArray readFor(CSerialLine& line, int size, int msecs)
{
    QByteArray result;
    QElapsedTimer timer;
    timer.start();
    while (result.size() < size && timer.elapsed() < msecs) {
        line.waitForReadyRead(10);
        result.append(line.readAll());
    }
    return result;
}

bool waitForSignals(CSerialLine& line, QSerialPort::PinoutSignals mask, QSerialPort::PinoutSignals expected)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 2000) {
        if ((line.pinoutSignals() & mask) == expected)
            return true;
        QTest::qSleep(2);
    }
    return false;
}

const QSerialPort::PinoutSignals DsrDcd = QSerialPort::DataSetReadySignal | QSerialPort::DataCarrierDetectSignal;

} // namespace

class tst_SimSerialLine : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void deviceSetsTheModemSignals();
    void nullModemJoinsDtrToDsrAndCarrier();
    void outputOnTheWireIsUnwritten();
    void idleWaitsAreNoError();
    void missingPortFailsToOpen();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_SimSerialLine::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void tst_SimSerialLine::deviceSetsTheModemSignals()
{
    CSimLineDevice device(m_dir->filePath(QStringLiteral("modem")));
    QVERIFY(device.open());
    Line line = openLine(device.lineName());
    QVERIFY(line);
    QVERIFY(qobject_cast<CQtSerialLine*>(line.get()));
    QCOMPARE(line->pinoutSignals(), QSerialPort::PinoutSignals(QSerialPort::NoSignal));

    QVERIFY(line->setDataTerminalReady(true));
    QVERIFY(device.lineSignals().dataTerminalReady());
    QVERIFY(line->isDataTerminalReady());
    device.lineSignals().setInput(QSerialPort::DataCarrierDetectSignal, true);
    device.lineSignals().setInput(QSerialPort::RingIndicatorSignal, true);
    QCOMPARE(line->pinoutSignals(), QSerialPort::DataTerminalReadySignal | QSerialPort::DataCarrierDetectSignal
                                        | QSerialPort::RingIndicatorSignal);
    device.lineSignals().setInput(QSerialPort::RingIndicatorSignal, false);
    device.lineSignals().setInput(QSerialPort::DataSetReadySignal, true);
    QCOMPARE(line->pinoutSignals() & ~QSerialPort::DataTerminalReadySignal, DsrDcd);

    QCOMPARE(line->write("ATZ\r"), qint64(4));
    // Until the device takes them the bytes are not written.
    QVERIFY(!line->waitForBytesWritten(20));
    QCOMPARE(line->bytesToWrite(), qint64(4));
    QCOMPARE(device.readAvailable(), QByteArray("ATZ\r"));
    QCOMPARE(line->bytesToWrite(), qint64(0));
    device.write("\r\nOK\r\n");
    QCOMPARE(readFor(*line, 6, 2000), QByteArray("\r\nOK\r\n"));

    line->close();
    QVERIFY(!device.lineSignals().dataTerminalReady());
}

void tst_SimSerialLine::nullModemJoinsDtrToDsrAndCarrier()
{
    CNullModem cable(m_dir->path());
    QVERIFY(cable.start());
    Line a = openLine(cable.lineName(CNullModem::A));
    Line b = openLine(cable.lineName(CNullModem::B));
    QVERIFY(a && b);
    QVERIFY(waitForSignals(*b, DsrDcd, QSerialPort::NoSignal));

    a->setDataTerminalReady(true);
    QVERIFY(waitForSignals(*b, DsrDcd, DsrDcd));
    QVERIFY(waitForSignals(*a, DsrDcd, QSerialPort::NoSignal));
    b->setDataTerminalReady(true);
    QVERIFY(waitForSignals(*a, DsrDcd, DsrDcd));

    a->write("to b");
    b->write("to a");
    QVERIFY(a->waitForBytesWritten(1000) && b->waitForBytesWritten(1000));
    QCOMPARE(readFor(*b, 4, 2000), QByteArray("to b"));
    QCOMPARE(readFor(*a, 4, 2000), QByteArray("to a"));

    cable.setConnected(false);
    QVERIFY(waitForSignals(*a, DsrDcd, QSerialPort::NoSignal));
    QVERIFY(waitForSignals(*b, DsrDcd, QSerialPort::NoSignal));
    a->write("lost");
    a->waitForBytesWritten(1000);
    QCOMPARE(readFor(*b, 4, 200), QByteArray());

    cable.setConnected(true);
    QVERIFY(waitForSignals(*b, DsrDcd, DsrDcd));
    a->setDataTerminalReady(false);
    QVERIFY(waitForSignals(*b, DsrDcd, QSerialPort::NoSignal));
}

void tst_SimSerialLine::outputOnTheWireIsUnwritten()
{
    CNullModem cable(m_dir->path());
    // 800 B/s: the block takes nearly 4 s on the wire, so a loaded machine that stalls
    // the test for a few seconds still finds most of it unwritten.
    cable.setBitRate(8000);
    QVERIFY(cable.start());
    Line a = openLine(cable.lineName(CNullModem::A));
    Line b = openLine(cable.lineName(CNullModem::B));
    QVERIFY(a && b);

    const QByteArray block(3000, 'x');
    a->write(block);
    a->waitForBytesWritten(20);
    // QSerialPort's own buffer is empty by now; the rest is on the wire. The cable
    // counts bytes it has just read from the line only once it queued them, so look
    // more than once.
    QTRY_VERIFY2_WITH_TIMEOUT(a->bytesToWrite() > 1000, qPrintable(QString::number(a->bytesToWrite())), 200);
    QVERIFY(!a->waitForBytesWritten(10));
    QVERIFY(a->waitForBytesWritten(30000));
    QCOMPARE(a->bytesToWrite(), qint64(0));
    QCOMPARE(readFor(*b, block.size(), 30000), block);
}

void tst_SimSerialLine::idleWaitsAreNoError()
{
    CNullModem cable(m_dir->path());
    QVERIFY(cable.start());
    Line a = openLine(cable.lineName(CNullModem::A));
    QVERIFY(a);
    qRegisterMetaType<QSerialPort::SerialPortError>();
    QSignalSpy errors(a.get(), &CSerialLine::errorOccurred);
    QVERIFY(!a->waitForReadyRead(20));
    QVERIFY(a->waitForBytesWritten(5));
    QCOMPARE(a->error(), QSerialPort::NoError);
    QCOMPARE(errors.count(), 0);
}

void tst_SimSerialLine::missingPortFailsToOpen()
{
    Line port(CSerialLine::create(m_dir->filePath(QStringLiteral("ttyS99"))));
    QVERIFY(!port->open());
    QVERIFY(port->error() != QSerialPort::NoError);
    Line simulated(CSerialLine::create(QStringLiteral("sim:") + m_dir->filePath(QStringLiteral("none"))));
    QVERIFY(!simulated->open());
}

QTEST_GUILESS_MAIN(tst_SimSerialLine)
#include "tst_simserialline.moc"
