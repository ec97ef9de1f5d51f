/*
 * Builds one CTransportProtocol for each channel it is given. Each protocol gets the manager,
 * owner and speed measure passed in at construction, and the factory holds nothing besides these
 * pointers.
 */
#include "ctransportprotocolfactory.h"

#include "ctransportprotocol.h"

CTransportProtocolFactory::CTransportProtocolFactory(CConnectionManager* manager, CAbstractManagerOwner* owner,
                                                     CSpeedMeasure* speedMeasure)
    : m_manager(manager)
    , m_owner(owner)
    , m_speedMeasure(speedMeasure)
{
}

CAbstractProtocol* CTransportProtocolFactory::createProtocol(CChannel* channel)
{
    auto* protocol = new CTransportProtocol(channel, m_manager, m_owner);
    protocol->setSpeedMeasure(m_speedMeasure);
    return protocol;
}
