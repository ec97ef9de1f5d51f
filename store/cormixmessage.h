#pragma once

#include "cmessage.h"

// The message kind of this system: the record "message.info" followed by
// qint32 1, QString title, QString clientData, QDateTime deadline.
class COrmixMessage : public CMessage
{
public:
    COrmixMessage();

    void toDataStream(QDataStream& stream) const override;
    QString fromDataStream(QDataStream& stream) override;

    QString title;
    QString clientData; // carried unchanged for the operator's program
    QDateTime deadline; // invalid: no deadline
};
