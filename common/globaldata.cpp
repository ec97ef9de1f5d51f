#include "globaldata.h"

#include <QtEndian>

#include <zlib.h>

namespace Global {
namespace {

const int Step = 64 * 1024;

// Inflates the zlib stream into at most maxSize bytes; false when it is damaged,
// incomplete or larger.
bool inflateBounded(const QByteArray& data, int maxSize, QByteArray* result)
{
    z_stream stream {};
    if (inflateInit(&stream) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData())) + 4;
    stream.avail_in = uInt(data.size() - 4);
    int status = Z_OK;
    while (status == Z_OK) {
        const int done = int(stream.total_out);
        if (done > maxSize)
            break;
        result->resize(qMin(done + Step, maxSize + 1));
        stream.next_out = reinterpret_cast<Bytef*>(result->data()) + done;
        stream.avail_out = uInt(result->size() - done);
        // There is always room for output, so anything but Z_OK or Z_STREAM_END means
        // damaged data or input that ended before the stream did.
        status = inflate(&stream, Z_NO_FLUSH);
    }
    const bool complete = status == Z_STREAM_END && int(stream.total_out) <= maxSize;
    result->resize(complete ? int(stream.total_out) : 0);
    inflateEnd(&stream);
    return complete;
}

} // namespace

QByteArray boundedUncompress(const QByteArray& data, int maxSize)
{
    if (data.size() < 4)
        return QByteArray();
    const quint32 claimed = qFromBigEndian<quint32>(data.constData());
    if (claimed > quint32(maxSize))
        return QByteArray();
    QByteArray result;
    if (!inflateBounded(data, maxSize, &result))
        return QByteArray();
    return result;
}

} // namespace Global
