#pragma once

#include "cipcprotocolfactory.h"

class CTransportIpcServerContext;

// Makes the protocol of each client of the transport daemon's IPC server, in the
// client's connection thread.
class CTransportIpcServerProtocolFactory : public CIpcProtocolFactory
{
public:
    explicit CTransportIpcServerProtocolFactory(std::shared_ptr<CTransportIpcServerContext> context);

    std::unique_ptr<CIpcProtocol> create() const override;

private:
    const std::shared_ptr<CTransportIpcServerContext> m_context;
};
