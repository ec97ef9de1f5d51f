#pragma once

#include <QByteArray>
#include <QDataStream>

namespace Global {

// The largest record the store expands: far above any real record, far below what a
// forged size header could make qUncompress allocate.
constexpr int MaxUncompressedRecordSize = 64 * 1024 * 1024;

// qUncompress for bytes from disk or from a peer: a null array when the data does not
// decompress or claims to expand beyond maxSize. It never holds more than maxSize plus
// a step, however far a forged stream would expand.
QByteArray boundedUncompress(const QByteArray& data, int maxSize = MaxUncompressedRecordSize);

// Reads what "stream << list" wrote: a 32-bit count, then the items. The count never
// sizes an allocation; a count larger than the data leaves the stream ReadPastEnd, one
// above maxCount leaves it ReadCorruptData before any item is read. Items must not be
// containers read by Qt's own operator>>, which reserves from it.
template <typename List>
void readList(QDataStream& stream, List& list, quint32 maxCount = 0xFFFFFFFFu)
{
    list.clear();
    quint32 count = 0;
    stream >> count;
    if (count > maxCount) {
        stream.setStatus(QDataStream::ReadCorruptData);
        return;
    }
    for (quint32 i = 0; i < count && stream.status() == QDataStream::Ok; ++i) {
        typename List::value_type item;
        stream >> item;
        if (stream.status() == QDataStream::Ok)
            list.append(item);
    }
}

} // namespace Global
