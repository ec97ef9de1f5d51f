/*
 * Address validator: hands every check to DottedQuad::validate with the Address kind.
 */
#include "cip4addressvalidator.h"

#include "dottedquad.h"

CIp4AddressValidator::CIp4AddressValidator(QObject* parent)
    : QValidator(parent)
{
}

QValidator::State CIp4AddressValidator::validate(QString& input, int&) const
{
    return DottedQuad::validate(input, Global::DottedQuadKind::Address);
}
