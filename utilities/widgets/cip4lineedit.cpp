#include "cip4lineedit.h"

#include "cip4addressvalidator.h"

CIp4LineEdit::CIp4LineEdit(QWidget* parent)
    : CDottedQuadLineEdit(new CIp4AddressValidator, parent)
{
}
