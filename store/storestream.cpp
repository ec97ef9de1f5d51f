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

QMap<int, bool> readFlagMap(QDataStream& stream, QList<int>* setKeys)
{
    qint32 count = 0;
    stream >> count;
    QMap<int, bool> result;
    readEach(stream, count, [&] {
        qint32 key = 0;
        bool flag = false;
        stream >> key >> flag;
        if (stream.status() != QDataStream::Ok)
            return;
        result.insert(key, flag);
        if (flag && setKeys)
            setKeys->append(key);
    });
    return result;
}

void writeFlagMap(QDataStream& stream, const QMap<int, bool>& flags)
{
    stream << qint32(flags.size());
    for (auto it = flags.cbegin(); it != flags.cend(); ++it)
        stream << qint32(it.key()) << it.value();
}

} // namespace StoreStream
