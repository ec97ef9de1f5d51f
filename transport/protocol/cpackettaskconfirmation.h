#pragma once

#include "cpacket.h"

// Transport packet 79: the task was taken over.
// No payload: the frame body is the type alone.
class CPacketTaskConfirmation : public CPacket
{
public:
    static constexpr quint16 Type = 79;

    CPacketTaskConfirmation()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;
};
