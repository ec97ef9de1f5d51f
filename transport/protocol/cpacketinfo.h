#pragma once

#include "cpacket.h"

#include <QString>

// Transport packet 66: the visiting card: the sender's abonent name, a free text, and
// its own silence limit in milliseconds (the receiver pings at half of it).
// Payload, in order:
//   abonentName    QString (quint32 byte count or FFFFFFFF, UTF-16 BE)
//   secondText     QString (quint32 byte count or FFFFFFFF, UTF-16 BE)
//   silentTimeout  qint32
class CPacketInfo : public CPacket
{
public:
    static constexpr quint16 Type = 66;

    CPacketInfo()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    QString abonentName;
    QString secondText;
    int silentTimeout = 0;
};
