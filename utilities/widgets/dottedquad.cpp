#include "dottedquad.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QRegExp>
#include <QStringList>

namespace DottedQuad {

namespace {

const int cyrillicCapitalYu = 0x042E;

void sendDot(QKeyEvent* event, const KeyHandler& self)
{
    QKeyEvent dot(event->type(), Qt::Key_Period, event->modifiers(), QStringLiteral("."), false, 1);
    self(&dot);
}

bool dotIsDue(const QString& octet)
{
    const int value = octet.toInt();
    if (value > 25)
        return true;
    if (value >= 10 && value <= 25 && octet.startsWith(QLatin1Char('0')))
        return true;
    if (value >= 1 && value <= 9 && octet.startsWith(QLatin1String("00")))
        return true;
    return octet == QLatin1String("000");
}

} // namespace

QValidator::State validate(const QString& input, Kind kind)
{
    // ASCII digits only: other Unicode digits would pass \d and then read as 0.
    if (!QRegExp(QStringLiteral("[0-9.]+")).exactMatch(input))
        return input.isEmpty() ? QValidator::Intermediate : QValidator::Invalid;
    const QStringList parts = input.split(QLatin1Char('.'));
    if (parts.size() > 4)
        return QValidator::Invalid;
    bool anyEmpty = false;
    for (int i = 0; i < parts.size(); ++i) {
        const QString& part = parts.at(i);
        if (part.isEmpty()) {
            anyEmpty = true;
            continue;
        }
        const int value = part.toInt();
        if (value > 255 || part.size() > 3)
            return QValidator::Invalid;
        if (kind == Kind::Address && value == 255 && (i == 0 || i == 3))
            return QValidator::Invalid;
    }
    return parts.size() == 4 && !anyEmpty ? QValidator::Acceptable : QValidator::Intermediate;
}

void keyPress(QLineEdit* edit, QKeyEvent* event, const KeyHandler& base, const KeyHandler& self)
{
    const QString text = edit->text();
    const int pos = edit->cursorPosition();
    const bool afterDot = pos > 0 && text.at(pos - 1) == QLatin1Char('.');
    switch (event->key()) {
    case Qt::Key_Period:
        if (pos == 0 || afterDot)
            return;
        if (pos < text.size() && text.at(pos) == QLatin1Char('.')) {
            edit->setCursorPosition(pos + 1);
            return;
        }
        base(event);
        return;
    case Qt::Key_Space:
    case Qt::Key_Comma:
    case Qt::Key_Slash:
    case cyrillicCapitalYu:
        sendDot(event, self);
        return;
    case Qt::Key_0:
        base(event);
        if (afterDot)
            sendDot(event, self);
        return;
    default:
        base(event);
    }
}

void keyRelease(QLineEdit* edit, const QValidator& validator, QKeyEvent* event)
{
    const bool digit = event->key() >= Qt::Key_0 && event->key() <= Qt::Key_9;
    if (!digit || edit->cursorPosition() != edit->text().size())
        return;
    const QString text = edit->text();
    if (!dotIsDue(text.split(QLatin1Char('.')).last()))
        return;
    QString candidate = text + QLatin1Char('.');
    int pos = candidate.size();
    if (validator.validate(candidate, pos) != QValidator::Invalid)
        edit->setText(candidate);
}

} // namespace DottedQuad
