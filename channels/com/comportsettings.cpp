#include "comportsettings.h"

#include <QDataStream>

void ComPortSettings::write(QDataStream& out) const
{
    out << active << port << initString << qint32(baudRate) << qint32(flowControl) << qint32(dataBits)
        << qint32(parity) << qint32(stopBits);
}

bool ComPortSettings::read(QDataStream& in)
{
    ComPortSettings record;
    qint32 numbers[5] = {};
    in >> record.active >> record.port >> record.initString;
    for (qint32& number : numbers)
        in >> number;
    if (in.status() != QDataStream::Ok)
        return false;
    record.baudRate = numbers[0];
    record.flowControl = numbers[1];
    record.dataBits = numbers[2];
    record.parity = numbers[3];
    record.stopBits = numbers[4];
    *this = record;
    return true;
}

bool ComPortSettings::operator==(const ComPortSettings& other) const
{
    return active == other.active && port == other.port && initString == other.initString
        && baudRate == other.baudRate && flowControl == other.flowControl && dataBits == other.dataBits
        && parity == other.parity && stopBits == other.stopBits;
}
