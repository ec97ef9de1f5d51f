/*
 * Writes and reads the secrecy level, followed by the stored record bytes.
 */
#include "cpacketmessage.h"

void CPacketMessage::toDataStream(QDataStream& stream) const
{
    stream << secrecy << record;
}

void CPacketMessage::fromDataStream(QDataStream& stream)
{
    stream >> secrecy >> record;
}
