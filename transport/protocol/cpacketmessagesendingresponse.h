#pragma once

#include "cpacket.h"

// Transport packet 70: the receiver's answer to an offer.
// Payload, in order:
//   code           qint32
class CPacketMessageSendingResponse : public CPacket
{
public:
    static constexpr quint16 Type = 70;

    CPacketMessageSendingResponse()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    int code = 0;
};
