/*
 * Writes and reads the sender's protocol version as one 32-bit integer.
 */
#include "cpacketversion.h"

void CPacketVersion::toDataStream(QDataStream& stream) const
{
    stream << version;
}

void CPacketVersion::fromDataStream(QDataStream& stream)
{
    stream >> version;
}
