#pragma once

#include "csecuritypackettype.h"

#include "cipcpacket.h"

#include <QByteArray>
#include <QString>

// Appends a status to one receiver's row of an output message.
// Payload: qint32 level, QString messageId, QString receiver, QString lastStatus, QString status.
class CPacketJournalOutputMessageStatus : public CIpcPacket
{
public:
    CPacketJournalOutputMessageStatus() : CIpcPacket(SecurityPacket::JournalOutputMessageStatus) {}

    void toDataStream(QDataStream& stream) const override { stream << level << messageId << receiver << lastStatus << status; }
    void fromDataStream(QDataStream& stream) override { stream >> level >> messageId >> receiver >> lastStatus >> status; }

    qint32 level = 0;
    QString messageId;
    QString receiver;
    QString lastStatus;
    QString status;
};
