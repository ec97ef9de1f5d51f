/*
 * Writes and reads the key proof bytes, which may be empty.
 */
#include "cpacketkeyproof.h"

void CPacketKeyProof::toDataStream(QDataStream& stream) const
{
    stream << proof;
}

void CPacketKeyProof::fromDataStream(QDataStream& stream)
{
    stream >> proof;
}
