/*
 * Address edit: takes ownership of a new CIp4AddressValidator and uses the address rule as its
 * tooltip.
 */
#include "cip4lineedit.h"

#include "cip4addressvalidator.h"

CIp4LineEdit::CIp4LineEdit(QWidget* parent)
    : CDottedQuadLineEdit(new CIp4AddressValidator,
                          tr("IP адрес: четыре числа от 0 до 255 через точку, первое и последнее не 255"), parent)
{
}
