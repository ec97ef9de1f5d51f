#pragma once

#include "ctask.h"

// A warning for the operator. Payload: qint32 1, QString title, QString text.
class CTaskWarning : public CTask
{
public:
    CTaskWarning();

    void toDataStream(QDataStream& stream) const override;
    QString fromDataStream(QDataStream& stream) override;

    QString title;
    QString text;
};
