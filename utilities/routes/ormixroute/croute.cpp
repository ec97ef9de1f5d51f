/*
 * Derives a route's prefix length and CIDR text from its mask, and checks that a mask is
 * contiguous.
 */
#include "croute.h"

int CRoute::prefixLength() const
{
    quint32 bits = mask.toIPv4Address();
    int length = 0;
    while (bits & 0x80000000u) {
        ++length;
        bits <<= 1;
    }
    return length;
}

QString CRoute::network() const
{
    return QStringLiteral("%1/%2").arg(destination.toString()).arg(prefixLength());
}

bool CRoute::isContiguousMask(const QHostAddress& mask)
{
    const quint32 bits = mask.toIPv4Address();
    const quint32 inverted = ~bits;
    return (inverted & (inverted + 1)) == 0;
}
