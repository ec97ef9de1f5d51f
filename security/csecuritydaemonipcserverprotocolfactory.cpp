/*
 * Makes one protocol per connection from two shared pointers, so every connection holds the same
 * service control and daemon state alongside the daemon.
 */
#include "csecuritydaemonipcserverprotocolfactory.h"

#include "csecuritydaemonipcserverprotocol.h"

CSecurityDaemonIpcServerProtocolFactory::CSecurityDaemonIpcServerProtocolFactory(
    std::shared_ptr<Platform::ServiceControl> services, std::shared_ptr<CSecurityDaemonState> state)
    : m_services(std::move(services))
    , m_state(std::move(state))
{
}

std::unique_ptr<CIpcProtocol> CSecurityDaemonIpcServerProtocolFactory::create() const
{
    return std::make_unique<CSecurityDaemonIpcServerProtocol>(m_services, m_state);
}
