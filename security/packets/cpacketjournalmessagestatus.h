#pragma once

#include "csecuritypackettype.h"

#include "cipcpacket.h"

#include <QByteArray>
#include <QString>

// Appends a status to the rows of a message in one journal table.
// Payload: QString tableName, qint32 level, QString messageId, QString lastStatus, QString status.
class CPacketJournalMessageStatus : public CIpcPacket
{
public:
    CPacketJournalMessageStatus() : CIpcPacket(SecurityPacket::JournalMessageStatus) {}

    void toDataStream(QDataStream& stream) const override { stream << tableName << level << messageId << lastStatus << status; }
    void fromDataStream(QDataStream& stream) override { stream >> tableName >> level >> messageId >> lastStatus >> status; }

    QString tableName;
    qint32 level = 0;
    QString messageId;
    QString lastStatus;
    QString status;
};
