#include "csecuritydaemonipcserverprotocolfactory.h"

#include "csecuritydaemonipcserverprotocol.h"

CSecurityDaemonIpcServerProtocolFactory::CSecurityDaemonIpcServerProtocolFactory(
    std::shared_ptr<Platform::ServiceControl> services)
    : m_services(std::move(services))
{
}

std::unique_ptr<CIpcProtocol> CSecurityDaemonIpcServerProtocolFactory::create() const
{
    return std::make_unique<CSecurityDaemonIpcServerProtocol>(m_services);
}
