#pragma once

#include "cipcpacketsfactory.h"

// Makes the packets of the transport daemon's IPC protocol: types 0 to 8 and 10 to
// 27; none for any other number. No state, so one may serve any thread.
class CTransportIpcPacketsFactory : public CIpcPacketsFactory
{
public:
    std::unique_ptr<CIpcPacket> create(int type) const override;
};
