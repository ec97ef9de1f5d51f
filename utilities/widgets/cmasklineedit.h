#pragma once

#include "cdottedquadlineedit.h"

// A line edit for a network mask (CMaskValidator). GUI thread only.
class CMaskLineEdit : public CDottedQuadLineEdit
{
    Q_OBJECT

public:
    explicit CMaskLineEdit(QWidget* parent = nullptr);

private:
    Q_DISABLE_COPY(CMaskLineEdit)
};
