#pragma once

#include <QDataStream>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QStringList>

// Reading counted data from records that come from disk or from a peer: a count read
// from a record never sizes an allocation, elements are read one by one and reading
// stops at the first stream error.
namespace StoreStream {

// Calls readOne() count times or until the stream fails; a negative count reads nothing.
template <typename ReadOne>
void readEach(QDataStream& stream, qint64 count, ReadOne readOne)
{
    for (qint64 i = 0; i < count && stream.status() == QDataStream::Ok; ++i)
        readOne();
}

// A QDateTime as Qt writes it: QDate, QTime, qint8 time kind, then the offset or the
// zone that the kind asks for. Qt's own reader takes any kind byte and any zone name:
// the one leaves a time that crashes when it is written again, the other names a file
// that Qt opens. Here another kind, or a zone this system does not know, fails the
// stream as corrupt. Use: stream >> StoreStream::dateTime(field).
struct DateTimeField
{
    QDateTime& value;
};
inline DateTimeField dateTime(QDateTime& value)
{
    return { value };
}
QDataStream& operator>>(QDataStream& stream, DateTimeField field);

// Reads the qint32 version that opens a settings record: empty when it is the
// expected one, else the error for the log.
QString checkVersion(QDataStream& stream, qint32 expected);

// A QStringList as Qt writes it (quint32 count, then the texts); more than maxCount
// texts fail the stream as corrupt before any is read.
QStringList readStringList(QDataStream& stream, quint32 maxCount = 0xFFFFFFFFu);

// Flags by number as the settings records keep them: qint32 n, n x (qint32 key, bool
// flag) in ascending key. A key read twice keeps its last flag; setKeys, when given,
// collects the keys read with a true flag in the order read.
QMap<int, bool> readFlagMap(QDataStream& stream, QList<int>* setKeys = nullptr);
void writeFlagMap(QDataStream& stream, const QMap<int, bool>& flags);

} // namespace StoreStream
