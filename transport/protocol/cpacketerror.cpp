#include "cpacketerror.h"

void CPacketError::toDataStream(QDataStream& stream) const
{
    stream << whileReceiving;
}

void CPacketError::fromDataStream(QDataStream& stream)
{
    stream >> whileReceiving;
}
