#pragma once

#include <memory>

class CIpcProtocol;

// Makes the protocol object of each connection a server accepts. Called in the
// connection's own thread, so the protocol lives there, and from several connection
// threads at once.
class CIpcProtocolFactory
{
public:
    virtual ~CIpcProtocolFactory() = default;

    // A new protocol without parent.
    virtual std::unique_ptr<CIpcProtocol> create() const = 0;
};
