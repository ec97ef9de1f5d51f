#pragma once

#include "cpacket.h"

// Transport packet 65: sent by a peer newer than the receiver: the version in which it
// will speak with it.
// Payload, in order:
//   version        qint32
class CPacketCompatible : public CPacket
{
public:
    static constexpr quint16 Type = 65;

    CPacketCompatible()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    int version = 0;
};
