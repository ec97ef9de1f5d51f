#include "cmasklineedit.h"

#include "cmaskvalidator.h"

CMaskLineEdit::CMaskLineEdit(QWidget* parent)
    : CDottedQuadLineEdit(new CMaskValidator, parent)
{
}
