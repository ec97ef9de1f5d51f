#pragma once

#include <QList>
#include <QString>

class QDataStream;

// One configured COM port of a serial channel. In a settings file a port is:
//   bool active, QString port, QString initString (CR, LF and tab kept as the escapes
//   \r, \n, \t), qint32 baudRate, flowControl, dataBits, parity, stopBits
// where the numbers are QSerialPort's enumeration values.
struct ComPortSettings
{
    // The line values the port dialog offers, its lists in their order: speeds in bit/s,
    // flow control 0 none, 1 hardware, 2 software; parity none, even, odd, space, mark;
    // stop bits one, one and a half, two.
    static const QList<int>& baudRates();
    static constexpr int FlowControlCount = 3;
    static constexpr int MinDataBits = 5;
    static constexpr int MaxDataBits = 8;
    static const QList<int>& parities();
    static const QList<int>& stopBitsValues();
    // A port as the dialog offers it unedited: active, 115200 bit/s, hardware flow
    // control, 8 data bits, no parity, one stop bit, no init string.
    static ComPortSettings offered(const QString& name);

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

    // Empty when the port may join its channel's table, else the text for the operator: it
    // needs a name, the name only once in the table, and when active a port that no
    // other channel uses.
    QString check(bool nameTakenInTable, bool usedElsewhere) const;

    bool operator==(const ComPortSettings& other) const;
    bool operator!=(const ComPortSettings& other) const { return !(*this == other); }
};
