#pragma once

#include "ctask.h"

// Tells the operator's program that the daemon deleted an output message automatically.
// Payload: qint32 2, QString messageId, qint32 secrecy.
class CTaskOutputMessageAutoDeleted : public CTask
{
public:
    CTaskOutputMessageAutoDeleted();

    void toDataStream(QDataStream& stream) const override;
    QString fromDataStream(QDataStream& stream) override;

    QString messageId;
    int secrecy = -1;
};
