#pragma once

#include "cpacketsfactory.h"

// Makes the packet objects of the transport protocol, types 64 to 81, for the link
// layer's packet cache.
class CTransportPacketsFactory : public CPacketsFactory
{
public:
    // Protocol version spoken by this daemon.
    static constexpr int ProtocolVersion = 16;

    // A new packet of the type with empty payload fields; null for any other number.
    CPacket* create(int type) const override;
};
