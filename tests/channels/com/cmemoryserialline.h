/*
 * Stands in for a serial port inside a single thread. Every setter reports success, and reads
 * consume the front of the public incoming buffer. Writes are discarded while reporting their full
 * length as written. Waits return at once, telling only whether input is queued. A test fills
 * incoming directly and reads waits to see how many waits with a positive timeout the code under
 * test made.
 */
#pragma once

#include "cserialline.h"

#include <algorithm>

// A serial line in memory: it hands over what the test put in incoming, swallows what
// is written, never blocks, and counts the waits for input that were allowed to take
// time. Lives in the test's thread.
class CMemorySerialLine : public CSerialLine
{
public:
    QString portName() const override { return QStringLiteral("memory"); }
    bool open() override { return true; }
    void close() override {}
    bool isOpen() const override { return true; }
    bool setBaudRate(qint32) override { return true; }
    bool setDataBits(QSerialPort::DataBits) override { return true; }
    bool setParity(QSerialPort::Parity) override { return true; }
    bool setStopBits(QSerialPort::StopBits) override { return true; }
    bool setFlowControl(QSerialPort::FlowControl) override { return true; }
    bool setDataTerminalReady(bool) override { return true; }
    bool isDataTerminalReady() override { return true; }
    QSerialPort::PinoutSignals pinoutSignals() override
    {
        // DTR, DSR and DCD all read as raised, so code that checks for a ready peer and a carrier
        // sees a live line.
        return QSerialPort::DataTerminalReadySignal | QSerialPort::DataSetReadySignal
            | QSerialPort::DataCarrierDetectSignal;
    }
    qint64 bytesAvailable() const override { return incoming.size(); }
    QByteArray read(qint64 maxSize) override
    {
        // Takes at most maxSize bytes from the front and removes exactly those, so repeated reads
        // walk through incoming in order.
        const QByteArray part = incoming.left(int(std::min<qint64>(maxSize, incoming.size())));
        incoming.remove(0, part.size());
        return part;
    }
    QByteArray readAll() override { return read(incoming.size()); }
    bool canReadLine() const override { return incoming.contains('\n'); }
    // With no newline queued, indexOf gives -1 and read(0) returns nothing. With "ab\ncd" queued
    // it returns the 3 bytes "ab\n" and leaves "cd".
    QByteArray readLine() override { return read(incoming.indexOf('\n') + 1); }
    qint64 write(const QByteArray& data) override { return data.size(); }
    qint64 bytesToWrite() const override { return 0; }
    bool waitForReadyRead(int msecs) override
    {
        // Zero-timeout polls are not counted, so waits shows only the calls that would have
        // blocked on a real port.
        if (msecs > 0)
            ++waits;
        return !incoming.isEmpty();
    }
    bool waitForBytesWritten(int) override { return true; }
    bool flush() override { return true; }
    bool clear(QSerialPort::Directions) override
    {
        // Drops all pending input whatever directions are passed.
        incoming.clear();
        return true;
    }
    QSerialPort::SerialPortError error() const override { return QSerialPort::NoError; }
    QString errorString() const override { return QString(); }

    QByteArray incoming;
    int waits = 0;
};
