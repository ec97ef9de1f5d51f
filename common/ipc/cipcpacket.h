#pragma once

#include "cstreampacket.h"

// Base of every packet of a local IPC protocol: its signed 32-bit type on the wire.
class CIpcPacket : public CStreamPacket<qint32>
{
protected:
    using CStreamPacket::CStreamPacket;
};
