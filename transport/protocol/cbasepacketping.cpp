/*
 * Writes and reads nothing: a ping frame carries only its type.
 */
#include "cbasepacketping.h"

void CBasePacketPing::toDataStream(QDataStream&) const
{
}

void CBasePacketPing::fromDataStream(QDataStream&)
{
}
