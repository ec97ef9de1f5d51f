#pragma once

#include "cpacket.h"

// Link packet 0: the sender ends the connection for a reason.
// Payload: reason qint8 (0 stop, 1 hash mismatch, 2 peer silent, 64 and up the
// transport protocol's own).
class CBasePacketDisconnect : public CPacket
{
public:
    static constexpr quint16 Type = 0;

    CBasePacketDisconnect()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    qint8 reason = 0;
};
