#pragma once

#include "cipcprotocolfactory.h"

#include <memory>

namespace Platform {
class ServiceControl;
}

// Makes the protocol of each connection of the security daemon's IPC server, in the
// connection's thread, all sharing one service control.
class CSecurityDaemonIpcServerProtocolFactory : public CIpcProtocolFactory
{
public:
    explicit CSecurityDaemonIpcServerProtocolFactory(std::shared_ptr<Platform::ServiceControl> services);

    std::unique_ptr<CIpcProtocol> create() const override;

private:
    std::shared_ptr<Platform::ServiceControl> m_services;
};
