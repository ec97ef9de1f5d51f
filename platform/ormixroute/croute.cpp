/*
 * Reads IPv4 routes: turns a dotted mask into a prefix length and "address/length" text, and
 * checks address text and mask shape.
 */
#include "croute.h"

#include <QRegExp>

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

bool CRoute::parseAddress(const QString& text, QHostAddress* address)
{
    if (!QRegExp(QStringLiteral("[0-9]{1,3}(\\.[0-9]{1,3}){3}")).exactMatch(text))
        return false;
    QHostAddress parsed;
    if (!parsed.setAddress(text) || parsed.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    *address = parsed;
    return true;
}

bool CRoute::isContiguousMask(const QHostAddress& mask)
{
    const quint32 bits = mask.toIPv4Address();
    const quint32 inverted = ~bits;
    return (inverted & (inverted + 1)) == 0;
}
