/*
 * Nothing-to-send has no payload, so both stream methods are empty.
 */
#include "cpacketnothingtosend.h"

void CPacketNothingToSend::toDataStream(QDataStream&) const
{
}

void CPacketNothingToSend::fromDataStream(QDataStream&)
{
}
