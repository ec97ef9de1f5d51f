#pragma once

class CAbstractProtocol;
class CChannel;

// Makes the protocol of each connection of a channel server. The host gives every
// server one factory, which the server owns; it keeps no state, so one object serves
// all connections of a server from any of their threads.
class CAbstractProtocolFactory
{
public:
    virtual ~CAbstractProtocolFactory() = default;

    // A new protocol over the channel; the protocol owns the channel, the caller owns
    // the protocol. Called in the thread that will run the protocol.
    virtual CAbstractProtocol* createProtocol(CChannel* channel) = 0;
};
