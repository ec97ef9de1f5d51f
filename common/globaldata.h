#pragma once

#include <QByteArray>

namespace Global {

// The largest record the store expands: far above any real record, far below what a
// forged size header could make qUncompress allocate.
constexpr int MaxUncompressedRecordSize = 64 * 1024 * 1024;

// qUncompress for bytes from disk or from a peer: a null array when the data does not
// decompress or claims to expand beyond maxSize. It never holds more than maxSize plus
// a step, however far a forged stream would expand.
QByteArray boundedUncompress(const QByteArray& data, int maxSize = MaxUncompressedRecordSize);

} // namespace Global
