#include "cpacketmessagetransitinfo.h"

#include "globaldata.h"

void CPacketMessageTransitInfo::toDataStream(QDataStream& stream) const
{
    stream << receivers << route;
}

void CPacketMessageTransitInfo::fromDataStream(QDataStream& stream)
{
    Global::readList(stream, receivers);
    Global::readList(stream, route);
}
