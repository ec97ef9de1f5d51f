/*
 * Holds the value lists the port dialog chooses from, builds the port the dialog offers by
 * default, checks a port entry for the operator, and writes and reads one port record in a
 * QDataStream. write and read use the same field order, so a record written by write reads back
 * with read. read fills a local copy and assigns it only when the stream stayed Ok, so a failed
 * read leaves the object unchanged.
 */
#include "comportsettings.h"

#include <QDataStream>

const QList<int>& ComPortSettings::baudRates()
{
    static const QList<int> rates { 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 };
    return rates;
}

const QList<int>& ComPortSettings::parities()
{
    static const QList<int> values { 0, 2, 3, 4, 5 };
    return values;
}

const QList<int>& ComPortSettings::stopBitsValues()
{
    static const QList<int> values { 1, 3, 2 };
    return values;
}

ComPortSettings ComPortSettings::offered(const QString& name)
{
    ComPortSettings port;
    port.active = true;
    port.port = name;
    // last() of the speed list is 115200, the fastest offered; first() below gives parity 0 (none)
    // and stop bits 1.
    port.baudRate = baudRates().last();
    port.flowControl = 1;
    port.dataBits = MaxDataBits;
    port.parity = parities().first();
    port.stopBits = stopBitsValues().first();
    return port;
}

QString ComPortSettings::check(bool nameTakenInTable, bool usedElsewhere) const
{
    // The checks run in order, so an empty name is reported before a duplicate; use in another
    // channel counts only for an active port.
    if (port.isEmpty())
        return QStringLiteral("Укажите COM порт");
    if (nameTakenInTable)
        return QStringLiteral("Данный COM порт уже используется");
    if (active && usedElsewhere)
        return QStringLiteral("Данный COM порт уже используется в другом канале");
    return QString();
}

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
    // A short or damaged stream stops here with *this untouched, because the fields were read into
    // record.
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
