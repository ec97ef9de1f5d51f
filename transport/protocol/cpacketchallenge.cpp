/*
 * Writes and reads the challenge's random value as one QByteArray field.
 */
#include "cpacketchallenge.h"

void CPacketChallenge::toDataStream(QDataStream& stream) const
{
    stream << value;
}

void CPacketChallenge::fromDataStream(QDataStream& stream)
{
    stream >> value;
}
