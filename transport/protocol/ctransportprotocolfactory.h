#pragma once

#include "cabstractprotocolfactory.h"

#include <QtGlobal>

class CAbstractManagerOwner;
class CConnectionManager;
class CSpeedMeasure;

// The daemon's protocol factory: a transport protocol for every connection of a
// channel server. The plug-in host gives each server one; it keeps no state of its
// own, so the connection threads of a server may share it.
class CTransportProtocolFactory : public CAbstractProtocolFactory
{
public:
    // The manager, its owner and the speed measure (may be null) outlive every
    // protocol made here.
    CTransportProtocolFactory(CConnectionManager* manager, CAbstractManagerOwner* owner,
                              CSpeedMeasure* speedMeasure = nullptr);

    // A new CTransportProtocol over the channel, which it owns. Called in the
    // connection's thread.
    CAbstractProtocol* createProtocol(CChannel* channel) override;

private:
    Q_DISABLE_COPY(CTransportProtocolFactory)

    CConnectionManager* const m_manager;
    CAbstractManagerOwner* const m_owner;
    CSpeedMeasure* const m_speedMeasure;
};
