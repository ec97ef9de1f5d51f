/*
 * Mask edit: owns a new CMaskValidator, with the mask rule as tooltip.
 */
#include "cmasklineedit.h"

#include "cmaskvalidator.h"

CMaskLineEdit::CMaskLineEdit(QWidget* parent)
    : CDottedQuadLineEdit(new CMaskValidator, tr("Маска: четыре числа от 0 до 255 через точку"), parent)
{
}
