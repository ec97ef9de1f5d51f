/*
 * The task confirmation has no payload, so both stream methods are empty.
 */
#include "cpackettaskconfirmation.h"

void CPacketTaskConfirmation::toDataStream(QDataStream&) const
{
}

void CPacketTaskConfirmation::fromDataStream(QDataStream&)
{
}
