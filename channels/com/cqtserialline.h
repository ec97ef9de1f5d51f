#pragma once

#include "cserialline.h"

// A COM port through QSerialPort. Two things differ from QSerialPort itself:
// bytesToWrite counts the driver's output queue too (QSerialPort sees only its own
// buffer, so some kilobytes would sit unseen ahead of the wire and resends would go out
// early), and a wait that runs out of time is no error.
class CQtSerialLine : public CSerialLine
{
    Q_OBJECT

public:
    explicit CQtSerialLine(const QString& name, QObject* parent = nullptr);
    ~CQtSerialLine() override;

    QString portName() const override;
    bool open() override;
    void close() override;
    bool isOpen() const override;

    bool setBaudRate(qint32 baudRate) override;
    bool setDataBits(QSerialPort::DataBits dataBits) override;
    bool setParity(QSerialPort::Parity parity) override;
    bool setStopBits(QSerialPort::StopBits stopBits) override;
    bool setFlowControl(QSerialPort::FlowControl flowControl) override;

    bool setDataTerminalReady(bool set) override;
    bool isDataTerminalReady() override;
    QSerialPort::PinoutSignals pinoutSignals() override;

    qint64 bytesAvailable() const override;
    QByteArray read(qint64 maxSize) override;
    QByteArray readAll() override;
    bool canReadLine() const override;
    QByteArray readLine() override;
    qint64 write(const QByteArray& data) override;
    qint64 bytesToWrite() const override;

    bool waitForReadyRead(int msecs) override;
    bool waitForBytesWritten(int msecs) override;
    bool flush() override;
    bool clear(QSerialPort::Directions directions = QSerialPort::AllDirections) override;

    QSerialPort::SerialPortError error() const override;
    QString errorString() const override;

protected:
    // The device QSerialPort opens: the name itself here.
    virtual QString deviceName() const;
    // Bytes that left our buffer but not yet the line.
    virtual qint64 driverOutputQueue() const;
    qint64 portBuffered() const { return m_port.bytesToWrite(); }
    int portHandle() const { return m_port.handle(); }

private:
    void onPortError(QSerialPort::SerialPortError error);
    void dropTimeout();

    const QString m_name;
    QSerialPort m_port; // a child, so that it moves with the line to the line's thread
};
