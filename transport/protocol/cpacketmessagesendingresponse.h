#pragma once

#include "cpacket.h"

// Transport packet 70: the receiver's answer to an offer.
// Payload, in order:
//   code           qint32
class CPacketMessageSendingResponse : public CPacket
{
public:
    static constexpr quint16 Type = 70;

    // The answer to an offer of a message, as both sides read it.
    enum Answer {
        AnswerReady = 0,
        AnswerResume = 1,
        AnswerHeld = 2,
        AnswerNoSpace = 3,
        AnswerNoLevel = 4,
        AnswerNoAccess = 5,
        AnswerBusy = 6,
        AnswerOwnMessage = 7
    };

    CPacketMessageSendingResponse()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    int code = 0;
};
