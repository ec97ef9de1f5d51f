#pragma once

#include "cpacket.h"

// Transport packet 68: the sender met an internal error, while receiving (true) or
// sending (false).
// Payload, in order:
//   whileReceiving qint8 0 or 1
class CPacketError : public CPacket
{
public:
    static constexpr quint16 Type = 68;

    CPacketError()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    bool whileReceiving = false;
};
