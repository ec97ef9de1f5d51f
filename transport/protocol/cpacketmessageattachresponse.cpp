/*
 * Writes and reads the wanted attachment name and the position to resume from.
 */
#include "cpacketmessageattachresponse.h"

void CPacketMessageAttachResponse::toDataStream(QDataStream& stream) const
{
    stream << name << position;
}

void CPacketMessageAttachResponse::fromDataStream(QDataStream& stream)
{
    stream >> name >> position;
}
