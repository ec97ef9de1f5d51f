#pragma once

#include "cpacket.h"

#include <QByteArray>

// Link packet 1: the MD4 digest over the bodies of the transport frames the sender
// wrote since its last check.
// Payload: digest QByteArray (quint32 count, 16 bytes).
class CBasePacketHashCheck : public CPacket
{
public:
    static constexpr quint16 Type = 1;

    CBasePacketHashCheck()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    QByteArray digest;
};
