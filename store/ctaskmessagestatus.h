#pragma once

#include "ctask.h"

#include <QDateTime>

// A message's status changed at one of its receivers; travels back to the message's
// sender hop by hop. Payload: qint32 4, QString messageId, qint32 secrecy,
// QString receiver, QString taskReceiver, QDateTime dateTime, qint32 status,
// QString details.
class CTaskMessageStatus : public CTask
{
public:
    CTaskMessageStatus();

    void toDataStream(QDataStream& stream) const override;
    QString fromDataStream(QDataStream& stream) override;

    QString messageId;
    int secrecy = 0;
    QString receiver;     // the abonent at which the status was reached
    QString taskReceiver; // the abonent the task is for
    QDateTime dateTime;   // when the status was reached
    int status = 0;       // a CMessageStatusModel::Status
    QString details;      // the status comment
};
