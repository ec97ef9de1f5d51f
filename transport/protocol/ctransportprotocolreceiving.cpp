#include "ctransportprotocol.h"

// The receiving direction: answers the peer's offers and takes its work in.

void CTransportProtocol::resetIncoming()
{
    m_incomingState = IncomingIdle;
}

void CTransportProtocol::stopIncoming()
{
}

void CTransportProtocol::receivingStep()
{
}

bool CTransportProtocol::handleIncomingPacket(const CPacket& packet)
{
    Q_UNUSED(packet)
    return false;
}

void CTransportProtocol::incomingFailedAtPeer()
{
    m_incomingState = IncomingIdle;
}
