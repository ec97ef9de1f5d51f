#pragma once

#include "cpacket.h"

#include <QByteArray>

// Transport packet 81, the answer to the peer's challenge (packet 80): HMAC-SHA-256,
// keyed with the key the two stations share for their link, of both filtered names,
// the prover's first, and both random values (CTransportProtocol::keyProof); empty
// from a side that holds no key for the peer.
// Payload, in order:
//   proof          QByteArray (32 bytes, or empty)
class CPacketKeyProof : public CPacket
{
public:
    static constexpr quint16 Type = 81;

    CPacketKeyProof()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    QByteArray proof;
};
