#pragma once

#include "cip4addressvalidator.h"

#include <QLineEdit>

// A line edit for a dotted IPv4 address, with its own validator and the quick typing of
// DottedQuad::keyPress and keyRelease. GUI thread only.
class CIp4LineEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit CIp4LineEdit(QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    Q_DISABLE_COPY(CIp4LineEdit)

    CIp4AddressValidator m_validator;
};
