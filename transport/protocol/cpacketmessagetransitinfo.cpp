/*
 * Writes the receiver and route lists directly. Reads each list through Global::readList, capped
 * at CMessage::MaxReceivers names.
 */
#include "cpacketmessagetransitinfo.h"

#include "cmessage.h"
#include "globaldata.h"

void CPacketMessageTransitInfo::toDataStream(QDataStream& stream) const
{
    stream << receivers << route;
}

void CPacketMessageTransitInfo::fromDataStream(QDataStream& stream)
{
    Global::readList(stream, receivers, CMessage::MaxReceivers);
    Global::readList(stream, route, CMessage::MaxReceivers);
}
