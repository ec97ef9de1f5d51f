#pragma once

#include <QByteArray>

namespace Global {

// The largest record the store expands: far above any real record, far below what a
// forged size header could make qUncompress allocate.
constexpr int MaxUncompressedRecordSize = 64 * 1024 * 1024;

// qUncompress for bytes from disk or from a peer: a null array when the data does not
// decompress or claims (or turns out) to expand beyond maxSize.
QByteArray boundedUncompress(const QByteArray& data, int maxSize = MaxUncompressedRecordSize);

} // namespace Global
