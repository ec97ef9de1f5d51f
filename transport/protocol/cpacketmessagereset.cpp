/*
 * The reset packet has no payload, so serialisation writes and reads nothing.
 */
#include "cpacketmessagereset.h"

void CPacketMessageReset::toDataStream(QDataStream&) const
{
}

void CPacketMessageReset::fromDataStream(QDataStream&)
{
}
