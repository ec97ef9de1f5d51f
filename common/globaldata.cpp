#include "globaldata.h"

#include <QtEndian>

namespace Global {

QByteArray boundedUncompress(const QByteArray& data, int maxSize)
{
    if (data.size() < 4)
        return QByteArray();
    const quint32 claimed = qFromBigEndian<quint32>(data.constData());
    if (claimed > quint32(maxSize))
        return QByteArray();
    const QByteArray result = qUncompress(data);
    return result.size() > maxSize ? QByteArray() : result;
}

} // namespace Global
