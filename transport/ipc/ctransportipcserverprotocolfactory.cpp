/*
 * Creates, for each call, a transport protocol that shares the one context this factory was given.
 */
#include "ctransportipcserverprotocolfactory.h"

#include "ctransportipcserverprotocol.h"

CTransportIpcServerProtocolFactory::CTransportIpcServerProtocolFactory(
    std::shared_ptr<CTransportIpcServerContext> context)
    : m_context(std::move(context))
{
}

std::unique_ptr<CIpcProtocol> CTransportIpcServerProtocolFactory::create() const
{
    return std::make_unique<CTransportIpcServerProtocol>(m_context);
}
