#pragma once

#include "ctask.h"

// Tells the operator's program that a new input message has arrived.
// Payload: qint32 2, qint32 secrecy, QString messageId, QString folder.
class CTaskNewInputMessage : public CTask
{
public:
    CTaskNewInputMessage();

    void toDataStream(QDataStream& stream) const override;
    QString fromDataStream(QDataStream& stream) override;

    int secrecy = -1;
    QString messageId;
    QString folder; // absolute path of the message's folder
};
