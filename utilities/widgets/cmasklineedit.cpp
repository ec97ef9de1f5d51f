#include "cmasklineedit.h"

#include "dottedquad.h"

#include <QKeyEvent>

CMaskLineEdit::CMaskLineEdit(QWidget* parent)
    : QLineEdit(parent)
{
    setValidator(&m_validator);
}

void CMaskLineEdit::keyPressEvent(QKeyEvent* event)
{
    DottedQuad::keyPress(
        this, event, [this](QKeyEvent* e) { QLineEdit::keyPressEvent(e); },
        [this](QKeyEvent* e) { keyPressEvent(e); });
}

void CMaskLineEdit::keyReleaseEvent(QKeyEvent* event)
{
    DottedQuad::keyRelease(this, m_validator, event);
    QLineEdit::keyReleaseEvent(event);
}
