#include "storestream.h"

namespace StoreStream {

QStringList readStringList(QDataStream& stream)
{
    quint32 count = 0;
    stream >> count;
    QStringList result;
    readEach(stream, count, [&] {
        QString text;
        stream >> text;
        if (stream.status() == QDataStream::Ok)
            result.append(text);
    });
    return result;
}

} // namespace StoreStream
