#pragma once

#include "cipcprotocolfactory.h"

#include <memory>

class CSecurityDaemonState;

namespace Platform {
class ServiceControl;
}

// Makes the protocol of each connection of the security daemon's IPC server, in the
// connection's thread, all sharing one service control and the daemon's state.
class CSecurityDaemonIpcServerProtocolFactory : public CIpcProtocolFactory
{
public:
    CSecurityDaemonIpcServerProtocolFactory(std::shared_ptr<Platform::ServiceControl> services,
                                            std::shared_ptr<CSecurityDaemonState> state);

    std::unique_ptr<CIpcProtocol> create() const override;

private:
    std::shared_ptr<Platform::ServiceControl> m_services;
    std::shared_ptr<CSecurityDaemonState> m_state;
};
