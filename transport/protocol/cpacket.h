#pragma once

#include "cstreampacket.h"

// Base of every packet that two transport daemons exchange over a connection: the body
// of one link frame, its type as a 16-bit number. Types 0 to 63 belong to the link
// layer, 64 and up to the transport protocol. Whether the payload was whole is the
// stream's status; the link layer checks it.
class CPacket : public CStreamPacket<quint16>
{
public:
    // The first type of the upper protocol; below it the link layer's own.
    static constexpr quint16 FirstUpperType = 64;

protected:
    using CStreamPacket::CStreamPacket;
};
