#pragma once

#include "cmaskvalidator.h"

#include <QLineEdit>

// A line edit for a network mask, with its own validator and the quick typing of
// DottedQuad::keyPress and keyRelease. GUI thread only.
class CMaskLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit CMaskLineEdit(QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    Q_DISABLE_COPY(CMaskLineEdit)

    CMaskValidator m_validator;
};
