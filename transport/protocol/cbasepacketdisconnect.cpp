/*
 * Writes and reads the single reason as a signed qint8.
 */
#include "cbasepacketdisconnect.h"

void CBasePacketDisconnect::toDataStream(QDataStream& stream) const
{
    stream << reason;
}

void CBasePacketDisconnect::fromDataStream(QDataStream& stream)
{
    stream >> reason;
}
