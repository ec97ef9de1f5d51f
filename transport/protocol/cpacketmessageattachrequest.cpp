/*
 * The attachment request carries no payload, so both stream methods do nothing.
 */
#include "cpacketmessageattachrequest.h"

void CPacketMessageAttachRequest::toDataStream(QDataStream&) const
{
}

void CPacketMessageAttachRequest::fromDataStream(QDataStream&)
{
}
