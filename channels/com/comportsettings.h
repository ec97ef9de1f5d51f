#pragma once

#include <QString>

class QDataStream;

// One configured COM port of a serial channel. In a settings file a port is:
//   bool active, QString port, QString initString (CR, LF and tab kept as the escapes
//   \r, \n, \t), qint32 baudRate, flowControl, dataBits, parity, stopBits
// where the numbers are QSerialPort's enumeration values.
struct ComPortSettings
{
    bool active = false;
    QString port;
    QString initString;
    int baudRate = -1;
    int flowControl = -1;
    int dataBits = -1;
    int parity = -1;
    int stopBits = -1;

    void write(QDataStream& out) const;
    // False (and the stream's status not Ok) when the record is incomplete.
    bool read(QDataStream& in);

    bool operator==(const ComPortSettings& other) const;
    bool operator!=(const ComPortSettings& other) const { return !(*this == other); }
};
