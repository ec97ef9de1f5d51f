#pragma once

#include "cpacket.h"

// Transport packet 75: the sender asks which attachment to send next.
// No payload: the frame body is the type alone.
class CPacketMessageAttachRequest : public CPacket
{
public:
    static constexpr quint16 Type = 75;

    CPacketMessageAttachRequest()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;
};
