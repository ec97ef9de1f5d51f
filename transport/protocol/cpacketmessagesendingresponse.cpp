/*
 * Writes and reads the receiver's answer code to a message offer.
 */
#include "cpacketmessagesendingresponse.h"

void CPacketMessageSendingResponse::toDataStream(QDataStream& stream) const
{
    stream << code;
}

void CPacketMessageSendingResponse::fromDataStream(QDataStream& stream)
{
    stream >> code;
}
