/*
 * Mask validator: hands every check to DottedQuad::validate with the Mask kind.
 */
#include "cmaskvalidator.h"

#include "dottedquad.h"

CMaskValidator::CMaskValidator(QObject* parent)
    : QValidator(parent)
{
}

QValidator::State CMaskValidator::validate(QString& input, int&) const
{
    return DottedQuad::validate(input, Global::DottedQuadKind::Mask);
}
