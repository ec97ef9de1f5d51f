#pragma once

#include "cpacket.h"

// Link packet 2: keeps a quiet connection alive. No payload.
class CBasePacketPing : public CPacket
{
public:
    static constexpr quint16 Type = 2;

    CBasePacketPing()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;
};
