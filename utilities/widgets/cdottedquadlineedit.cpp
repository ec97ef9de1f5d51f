/*
 * Base of the address and mask edits: it owns its validator, passes key presses and releases
 * through DottedQuad, and shows its rule as a tooltip whenever QLineEdit rejects input.
 */
#include "cdottedquadlineedit.h"

#include "dottedquad.h"

#include <QKeyEvent>
#include <QToolTip>
#include <QValidator>

CDottedQuadLineEdit::CDottedQuadLineEdit(QValidator* validator, const QString& rule, QWidget* parent)
    : QLineEdit(parent)
    , m_validator(validator)
    , m_rule(rule)
{
    // As the validator's parent, the edit deletes it with itself, so m_validator stays valid for
    // every keyRelease.
    validator->setParent(this);
    setValidator(validator);
    connect(this, &QLineEdit::inputRejected, this, &CDottedQuadLineEdit::showRule);
}

void CDottedQuadLineEdit::keyPressEvent(QKeyEvent* event)
{
    // self re-enters this override, so a dot made from a space or comma gets the same period
    // handling as a typed one.
    DottedQuad::keyPress(
        this, event, [this](QKeyEvent* e) { QLineEdit::keyPressEvent(e); },
        [this](QKeyEvent* e) { keyPressEvent(e); });
}

void CDottedQuadLineEdit::keyReleaseEvent(QKeyEvent* event)
{
    DottedQuad::keyRelease(this, *m_validator, event);
    QLineEdit::keyReleaseEvent(event);
}

// A refused digit (a fourth one, or one that makes an octet above 255) would otherwise
// just not appear.
void CDottedQuadLineEdit::showRule()
{
    // The tooltip appears just below the edit's left edge.
    QToolTip::showText(mapToGlobal(QPoint(0, height())), m_rule, this);
}
