#pragma once

#include "cpacket.h"

// Transport packet 74: confirms the transit information; true when the receiver took the
// message as its own input message.
// Payload, in order:
//   asInput        qint8 0 or 1
class CPacketMessageTransitInfoConfirmation : public CPacket
{
public:
    static constexpr quint16 Type = 74;

    CPacketMessageTransitInfoConfirmation()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    bool asInput = false;
};
