#include "cip4lineedit.h"

#include "dottedquad.h"

#include <QKeyEvent>

CIp4LineEdit::CIp4LineEdit(QWidget* parent)
    : QLineEdit(parent)
{
    setValidator(&m_validator);
}

void CIp4LineEdit::keyPressEvent(QKeyEvent* event)
{
    DottedQuad::keyPress(
        this, event, [this](QKeyEvent* e) { QLineEdit::keyPressEvent(e); },
        [this](QKeyEvent* e) { keyPressEvent(e); });
}

void CIp4LineEdit::keyReleaseEvent(QKeyEvent* event)
{
    DottedQuad::keyRelease(this, m_validator, event);
    QLineEdit::keyReleaseEvent(event);
}
