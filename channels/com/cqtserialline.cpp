/*
 * Implements CSerialLine over a QSerialPort member, and most methods forward to it unchanged.
 * bytesToWrite adds the driver's output queue, read with the TIOCOUTQ ioctl, to QSerialPort's own
 * buffer, and waitForBytesWritten polls that queue until it drains. The waits clear a TimeoutError
 * from the port, and onPortError drops NoError and TimeoutError, so errorOccurred reports only
 * real errors. The port's readyRead is passed straight on as the base signal.
 */
#include "cqtserialline.h"

#include <QElapsedTimer>
#include <QThread>

#include <sys/ioctl.h>
#include <termios.h>

CQtSerialLine::CQtSerialLine(const QString& name, QObject* parent)
    : CSerialLine(parent)
    , m_name(name)
    , m_port(this)
{
    // Registering the type under the short name and under its own name lets the error pass through
    // queued connections in either spelling.
    qRegisterMetaType<QSerialPort::SerialPortError>("SerialPortError");
    qRegisterMetaType<QSerialPort::SerialPortError>();
    // Port errors go through onPortError, which filters them, rather than straight to
    // errorOccurred.
    connect(&m_port, &QSerialPort::errorOccurred, this, &CQtSerialLine::onPortError);
    connect(&m_port, &QSerialPort::readyRead, this, &CSerialLine::readyRead);
}

CQtSerialLine::~CQtSerialLine() = default;

QString CQtSerialLine::portName() const
{
    return m_name;
}

QString CQtSerialLine::deviceName() const
{
    return m_name;
}

bool CQtSerialLine::open()
{
    // The name is set again on each open, so a subclass's deviceName takes effect.
    m_port.setPortName(deviceName());
    return m_port.open(QIODevice::ReadWrite);
}

void CQtSerialLine::close()
{
    m_port.close();
}

bool CQtSerialLine::isOpen() const
{
    return m_port.isOpen();
}

bool CQtSerialLine::setBaudRate(qint32 baudRate)
{
    return m_port.setBaudRate(baudRate);
}

bool CQtSerialLine::setDataBits(QSerialPort::DataBits dataBits)
{
    return m_port.setDataBits(dataBits);
}

bool CQtSerialLine::setParity(QSerialPort::Parity parity)
{
    return m_port.setParity(parity);
}

bool CQtSerialLine::setStopBits(QSerialPort::StopBits stopBits)
{
    return m_port.setStopBits(stopBits);
}

bool CQtSerialLine::setFlowControl(QSerialPort::FlowControl flowControl)
{
    return m_port.setFlowControl(flowControl);
}

bool CQtSerialLine::setDataTerminalReady(bool set)
{
    return m_port.setDataTerminalReady(set);
}

bool CQtSerialLine::isDataTerminalReady()
{
    return m_port.isDataTerminalReady();
}

QSerialPort::PinoutSignals CQtSerialLine::pinoutSignals()
{
    return m_port.pinoutSignals();
}

qint64 CQtSerialLine::bytesAvailable() const
{
    return m_port.bytesAvailable();
}

QByteArray CQtSerialLine::read(qint64 maxSize)
{
    return m_port.read(maxSize);
}

QByteArray CQtSerialLine::readAll()
{
    return m_port.readAll();
}

bool CQtSerialLine::canReadLine() const
{
    return m_port.canReadLine();
}

QByteArray CQtSerialLine::readLine()
{
    return m_port.readLine();
}

qint64 CQtSerialLine::write(const QByteArray& data)
{
    return m_port.write(data);
}

qint64 CQtSerialLine::bytesToWrite() const
{
    // For example, 512 bytes still in QSerialPort's buffer and 3000 in the driver's queue give
    // 3512.
    return m_port.bytesToWrite() + driverOutputQueue();
}

qint64 CQtSerialLine::driverOutputQueue() const
{
    // A closed port has no valid handle, so its queue counts as empty.
    if (!m_port.isOpen())
        return 0;
    int queued = 0;
    // A failing ioctl also counts as an empty queue.
    if (::ioctl(int(m_port.handle()), TIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

bool CQtSerialLine::waitForReadyRead(int msecs)
{
    if (m_port.bytesAvailable() > 0) {
        // Still take in what the driver holds: a reader waiting for the end of a
        // line would otherwise never see it.
        m_port.waitForReadyRead(0);
        dropTimeout();
        return true;
    }
    // A wait that only timed out returns false and leaves no error behind.
    const bool arrived = m_port.waitForReadyRead(msecs);
    dropTimeout();
    return arrived;
}

bool CQtSerialLine::waitForBytesWritten(int msecs)
{
    QElapsedTimer timer;
    timer.start();
    // QSerialPort is waited on only when its own buffer holds bytes; otherwise the method goes
    // straight to polling the driver's queue.
    if (m_port.bytesToWrite() > 0) {
        m_port.waitForBytesWritten(msecs);
        dropTimeout();
    }
    // The driver's queue drains at the line's pace; no event tells when.
    while (driverOutputQueue() > 0 && timer.elapsed() < msecs)
        QThread::msleep(1);
    // The full count is used, so bytes left in either buffer make the result false.
    return bytesToWrite() == 0;
}

bool CQtSerialLine::flush()
{
    return m_port.flush();
}

bool CQtSerialLine::clear(QSerialPort::Directions directions)
{
    return m_port.clear(directions);
}

QSerialPort::SerialPortError CQtSerialLine::error() const
{
    return m_port.error();
}

QString CQtSerialLine::errorString() const
{
    return m_port.errorString();
}

void CQtSerialLine::onPortError(QSerialPort::SerialPortError error)
{
    // Timeouts come from ordinary waits and are not passed on; every other error is.
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError)
        return;
    emit errorOccurred(error);
}

void CQtSerialLine::dropTimeout()
{
    // Only a timeout is cleared; any other error stays visible through error().
    if (m_port.error() == QSerialPort::TimeoutError)
        m_port.clearError();
}
