#pragma once

#include <QLineEdit>

class QValidator;

// What the address and mask edits share: a line edit for a dotted quad with the quick
// typing of DottedQuad::keyPress and keyRelease; the two differ only in their
// validator and its rule, which a refused key shows beside the edit. GUI thread only.
class CDottedQuadLineEdit : public QLineEdit
{
    Q_OBJECT

protected:
    // Takes the validator as its child.
    CDottedQuadLineEdit(QValidator* validator, const QString& rule, QWidget* parent);

    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    Q_DISABLE_COPY(CDottedQuadLineEdit)

    void showRule();

    const QValidator* m_validator;
    const QString m_rule;
};
