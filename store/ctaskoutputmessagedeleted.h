#pragma once

#include "ctask.h"

#include <QStringList>

// The sender deleted an output message; its receivers drop what they hold of it.
// Payload: qint32 2, QString messageId, QStringList receivers.
class CTaskOutputMessageDeleted : public CTask
{
public:
    CTaskOutputMessageDeleted();

    void toDataStream(QDataStream& stream) const override;
    QString fromDataStream(QDataStream& stream) override;

    QString messageId;
    QStringList receivers; // the receivers that the deletion concerns
};
