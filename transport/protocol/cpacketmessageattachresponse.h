#pragma once

#include "cpacket.h"

#include <QString>

// Transport packet 76: the attachment the receiver wants next and the position to go on
// from; an empty name: everything has arrived.
// Payload, in order:
//   name           QString (quint32 byte count or FFFFFFFF, UTF-16 BE)
//   position       qint64
class CPacketMessageAttachResponse : public CPacket
{
public:
    static constexpr quint16 Type = 76;

    CPacketMessageAttachResponse()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    QString name;
    qint64 position = 0;
};
