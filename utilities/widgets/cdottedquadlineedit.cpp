#include "cdottedquadlineedit.h"

#include "dottedquad.h"

#include <QKeyEvent>
#include <QValidator>

CDottedQuadLineEdit::CDottedQuadLineEdit(QValidator* validator, QWidget* parent)
    : QLineEdit(parent)
    , m_validator(validator)
{
    validator->setParent(this);
    setValidator(validator);
}

void CDottedQuadLineEdit::keyPressEvent(QKeyEvent* event)
{
    DottedQuad::keyPress(
        this, event, [this](QKeyEvent* e) { QLineEdit::keyPressEvent(e); },
        [this](QKeyEvent* e) { keyPressEvent(e); });
}

void CDottedQuadLineEdit::keyReleaseEvent(QKeyEvent* event)
{
    DottedQuad::keyRelease(this, *m_validator, event);
    QLineEdit::keyReleaseEvent(event);
}
