#pragma once

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>

// A serial line as the serial channels and their line threads use it, in place of
// QSerialPort: a real COM port, or a simulated line for names "sim:<path>" (see
// CSimSerialLine), so that every serial path runs without hardware.
//
// Thread: lives in, and is used only from, the thread of its line.
class CSerialLine : public QObject
{
    Q_OBJECT

signals:
    // A real port error; a wait that merely ran out of time is none.
    void errorOccurred(QSerialPort::SerialPortError error);
    void readyRead();

public:
    // The line for a port name from the settings: "sim:<path>" gives a simulated line,
    // anything else a QSerialPort.
    static CSerialLine* create(const QString& name, QObject* parent = nullptr);

    virtual QString portName() const = 0;
    virtual bool open() = 0; // read and write
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    virtual bool setBaudRate(qint32 baudRate) = 0;
    virtual bool setDataBits(QSerialPort::DataBits dataBits) = 0;
    virtual bool setParity(QSerialPort::Parity parity) = 0;
    virtual bool setStopBits(QSerialPort::StopBits stopBits) = 0;
    virtual bool setFlowControl(QSerialPort::FlowControl flowControl) = 0;

    virtual bool setDataTerminalReady(bool set) = 0;
    virtual bool isDataTerminalReady() = 0;
    // DTR as set, and the modem's DSR, DCD and RI.
    virtual QSerialPort::PinoutSignals pinoutSignals() = 0;

    virtual qint64 bytesAvailable() const = 0;
    virtual QByteArray read(qint64 maxSize) = 0;
    virtual QByteArray readAll() = 0;
    virtual bool canReadLine() const = 0;
    virtual QByteArray readLine() = 0;
    virtual qint64 write(const QByteArray& data) = 0;
    // Every byte not yet on the wire: in our buffer and in the driver's output queue.
    virtual qint64 bytesToWrite() const = 0;

    // True at once when input is buffered (taking in what the driver holds besides),
    // else when input arrives within msecs.
    virtual bool waitForReadyRead(int msecs) = 0;
    // True when all pending output, the driver's queue included, is gone within msecs.
    virtual bool waitForBytesWritten(int msecs) = 0;
    virtual bool flush() = 0;
    virtual bool clear(QSerialPort::Directions directions = QSerialPort::AllDirections) = 0;

    virtual QSerialPort::SerialPortError error() const = 0;
    virtual QString errorString() const = 0;

protected:
    explicit CSerialLine(QObject* parent = nullptr)
        : QObject(parent)
    {
    }

private:
    Q_DISABLE_COPY(CSerialLine)
};
