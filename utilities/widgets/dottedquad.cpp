/*
 * Shared helpers of the dotted-quad edits: validate maps Global::dottedQuadState onto QValidator
 * states, keyPress turns separators into dots before QLineEdit sees them, and keyRelease appends a
 * dot after a third digit typed at the end. keyRelease runs on release, after the pressed digit is
 * already in the text.
 */
#include "dottedquad.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QStringList>

namespace DottedQuad {

namespace {

const int cyrillicCapitalYu = 0x042E;

void sendDot(QKeyEvent* event, const KeyHandler& self)
{
    // A synthetic period press with the original type and modifiers, sent through self so the
    // period branch of keyPress decides what it does.
    QKeyEvent dot(event->type(), Qt::Key_Period, event->modifiers(), QStringLiteral("."), false, 1);
    self(&dot);
}

// Three digits take no further one. Two digits above 25 take none either, yet a dot
// put there would carry a third digit typed by mistake ("999") into the next octet:
// the validator refuses that digit instead.
bool dotIsDue(const QString& octet)
{
    return octet.size() == 3;
}

} // namespace

QValidator::State validate(const QString& input, Global::DottedQuadKind kind)
{
    switch (Global::dottedQuadState(input, kind)) {
    case Global::DottedQuadState::Invalid:
        return QValidator::Invalid;
    case Global::DottedQuadState::Intermediate:
        return QValidator::Intermediate;
    case Global::DottedQuadState::Acceptable:
        // Acceptable falls through to the final return.
        break;
    }
    return QValidator::Acceptable;
}

void keyPress(QLineEdit* edit, QKeyEvent* event, const KeyHandler& base, const KeyHandler& self)
{
    const QString text = edit->text();
    const int pos = edit->cursorPosition();
    // For text "10." with the cursor at 3, afterDot is true.
    const bool afterDot = pos > 0 && text.at(pos - 1) == QLatin1Char('.');
    switch (event->key()) {
    case Qt::Key_Period:
        if (pos == 0 || afterDot)
            return;
        // In "10|.5" a dot moves the cursor to "10.|5" instead of adding a second dot.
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
        // After a dot, "10." plus '0' gives "10.0" and then "10.0.".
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
    // A digit released mid-text never adds a dot.
    if (!digit || edit->cursorPosition() != edit->text().size())
        return;
    const QString text = edit->text();
    // The last octet follows the final dot: "192.168" gives "168", so "192.168." is tried.
    if (!dotIsDue(text.split(QLatin1Char('.')).last()))
        return;
    QString candidate = text + QLatin1Char('.');
    int pos = candidate.size();
    // After a fourth octet, "1.2.3.100." would have five octets, which the validator refuses, so
    // the text stays.
    if (validator.validate(candidate, pos) != QValidator::Invalid)
        edit->setText(candidate);
}

} // namespace DottedQuad
