/*
 * The digest travels as QDataStream's QByteArray form: a count, then the bytes.
 */
#include "cbasepackethashcheck.h"

void CBasePacketHashCheck::toDataStream(QDataStream& stream) const
{
    stream << digest;
}

void CBasePacketHashCheck::fromDataStream(QDataStream& stream)
{
    stream >> digest;
}
