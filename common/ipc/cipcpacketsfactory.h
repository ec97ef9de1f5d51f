#pragma once

#include <memory>

class CIpcPacket;

// Makes the packets of one protocol from their type numbers.
class CIpcPacketsFactory
{
public:
    virtual ~CIpcPacketsFactory() = default;

    // A new packet of the type, or null for a type the protocol does not know.
    virtual std::unique_ptr<CIpcPacket> create(int type) const = 0;
};
