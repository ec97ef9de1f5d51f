#pragma once

#include "cqtserialline.h"
#include "csimlinesignals.h"

// A simulated COM port, named "sim:<path>": the data runs through the pseudo-terminal
// that the device end (CSimLineDevice) links at <path>, opened by the same QSerialPort
// code as a real port; DTR, DSR, DCD, RI and the device's output queue live in the
// shared block beside it (CSimLineSignals).
class CSimSerialLine : public CQtSerialLine
{
    Q_OBJECT

public:
    static const QString Prefix; // "sim:"

    explicit CSimSerialLine(const QString& name, QObject* parent = nullptr);

    bool open() override;
    void close() override;

    bool setDataTerminalReady(bool set) override;
    bool isDataTerminalReady() override;
    QSerialPort::PinoutSignals pinoutSignals() override;
    qint64 write(const QByteArray& data) override;
    bool clear(QSerialPort::Directions directions = QSerialPort::AllDirections) override;

protected:
    QString deviceName() const override;
    qint64 driverOutputQueue() const override;

private:
    bool deviceGone() const;

    CSimLineSignals m_signals;
};
