#pragma once

#include "cpacket.h"

#include <QByteArray>

// Transport packet 80, sent only to a peer whose checked card is this release's: the
// sender's fresh random value of this connection, which the peer's key proof covers.
// Payload, in order:
//   value          QByteArray (32 bytes)
class CPacketChallenge : public CPacket
{
public:
    static constexpr quint16 Type = 80;

    CPacketChallenge()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    QByteArray value;
};
