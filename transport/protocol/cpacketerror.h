#pragma once

#include "cpacket.h"

// Transport packet 68: the sender met an internal error, while receiving (true) or
// sending (false). While receiving it may say that it can never take what came (a task
// it cannot read), not only that it cannot take it now; a reader of an older version
// takes that for a plain error while receiving.
// Payload, in order:
//   qint8 0 while sending, 1 while receiving, 2 while receiving and never to be taken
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
    bool forGood = false; // only while receiving
};
