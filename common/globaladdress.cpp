/*
 * Checks IPv4 text as typed by an operator: parseIp4Address converts a finished dotted quad
 * strictly in decimal, and dottedQuadState classifies partial input for edit validators.
 */
#include "globaladdress.h"

#include <QRegularExpression>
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
            // Only ASCII digits reach toUInt, so signs, spaces and other scripts' digits are
            // refused.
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

DottedQuadState dottedQuadState(const QString& text, DottedQuadKind kind)
{
    // ASCII digits only: other Unicode digits would pass \d and then read as 0.
    static const QRegularExpression digitsAndDots(QStringLiteral("^[0-9.]+$"));
    if (!digitsAndDots.match(text).hasMatch())
        return text.isEmpty() ? DottedQuadState::Intermediate : DottedQuadState::Invalid;
    const QStringList parts = text.split(QLatin1Char('.'));
    // "1.2.3.4." splits into five parts, so a trailing dot after four parts is Invalid.
    if (parts.size() > 4)
        return DottedQuadState::Invalid;
    bool anyEmpty = false;
    for (int i = 0; i < parts.size(); ++i) {
        const QString& part = parts.at(i);
        if (part.isEmpty()) {
            anyEmpty = true;
            continue;
        }
        const int value = part.toInt();
        // A part of four or more digits is Invalid by its length, even when toInt overflows to 0.
        if (value > 255 || part.size() > 3)
            return DottedQuadState::Invalid;
        if (kind == DottedQuadKind::Address && value == 255 && (i == 0 || i == 3))
            return DottedQuadState::Invalid;
    }
    // "192.168." has three parts, one of them empty, so it is Intermediate.
    return parts.size() == 4 && !anyEmpty ? DottedQuadState::Acceptable : DottedQuadState::Intermediate;
}

} // namespace Global
