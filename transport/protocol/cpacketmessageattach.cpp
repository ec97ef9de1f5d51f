/*
 * Writes and reads one attachment part and its last-part flag.
 */
#include "cpacketmessageattach.h"

void CPacketMessageAttach::toDataStream(QDataStream& stream) const
{
    stream << part << last;
}

void CPacketMessageAttach::fromDataStream(QDataStream& stream)
{
    stream >> part >> last;
}
