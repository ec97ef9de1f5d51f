#pragma once

#include "cpacket.h"

// Transport packet 72: the sender abandons the message being transferred.
// No payload: the frame body is the type alone.
class CPacketMessageReset : public CPacket
{
public:
    static constexpr quint16 Type = 72;

    CPacketMessageReset()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;
};
