#pragma once

class CPacket;

// Makes an empty packet object of a type for the link layer's packet cache.
class CPacketsFactory
{
public:
    virtual ~CPacketsFactory() = default;

    // A new packet of the type with empty payload fields, or null for a type the
    // factory does not know; the caller owns it.
    virtual CPacket* create(int type) const = 0;
};
