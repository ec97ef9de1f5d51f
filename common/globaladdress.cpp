#include "globaladdress.h"

#include <QStringList>

namespace Global {

bool parseIp4Address(const QString& text, QHostAddress* address)
{
    const QStringList octets = text.split(QLatin1Char('.'));
    if (octets.size() != 4)
        return false;
    quint32 value = 0;
    for (const QString& octet : octets) {
        if (octet.isEmpty() || octet.size() > 3)
            return false;
        for (const QChar c : octet) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        const uint number = octet.toUInt();
        if (number > 255)
            return false;
        value = (value << 8) | number;
    }
    address->setAddress(value);
    return true;
}

} // namespace Global
