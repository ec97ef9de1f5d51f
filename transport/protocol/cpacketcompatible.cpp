/*
 * Writes and reads the single version number of the compatibility packet.
 */
#include "cpacketcompatible.h"

void CPacketCompatible::toDataStream(QDataStream& stream) const
{
    stream << version;
}

void CPacketCompatible::fromDataStream(QDataStream& stream)
{
    stream >> version;
}
