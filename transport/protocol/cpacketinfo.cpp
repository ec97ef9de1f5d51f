/*
 * Writes and reads the visiting card's name, free text and silence limit, in that order.
 */
#include "cpacketinfo.h"

void CPacketInfo::toDataStream(QDataStream& stream) const
{
    stream << abonentName << secondText << silentTimeout;
}

void CPacketInfo::fromDataStream(QDataStream& stream)
{
    stream >> abonentName >> secondText >> silentTimeout;
}
