#pragma once

#include "cipcpacketsfactory.h"

// Makes the packets of the security daemon's protocol, types 0 to 13; both ends use
// it. Stateless, so one factory may serve any thread.
class CSecurityDaemonPacketsFactory : public CIpcPacketsFactory
{
public:
    std::unique_ptr<CIpcPacket> create(int type) const override;
};
