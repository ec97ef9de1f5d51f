#pragma once

#include "cpacket.h"

// Transport packet 67: the sender has nothing (more) to send.
// No payload: the frame body is the type alone.
class CPacketNothingToSend : public CPacket
{
public:
    static constexpr quint16 Type = 67;

    CPacketNothingToSend()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;
};
