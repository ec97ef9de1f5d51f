#pragma once

#include "cdottedquadlineedit.h"

// A line edit for a dotted IPv4 address (CIp4AddressValidator). GUI thread only.
class CIp4LineEdit : public CDottedQuadLineEdit
{
    Q_OBJECT

public:
    explicit CIp4LineEdit(QWidget* parent = nullptr);

private:
    Q_DISABLE_COPY(CIp4LineEdit)
};
