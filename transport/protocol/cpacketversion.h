#pragma once

#include "cpacket.h"

// Transport packet 64: the sender's protocol version (16).
// Payload, in order:
//   version        qint32
class CPacketVersion : public CPacket
{
public:
    static constexpr quint16 Type = 64;

    CPacketVersion()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    int version = 0;
};
