/*
 * Writes and reads the offer's secrecy level, message id and total size, in that order.
 */
#include "cpacketmessagesendingrequest.h"

void CPacketMessageSendingRequest::toDataStream(QDataStream& stream) const
{
    stream << secrecy << messageId << size;
}

void CPacketMessageSendingRequest::fromDataStream(QDataStream& stream)
{
    stream >> secrecy >> messageId >> size;
}
