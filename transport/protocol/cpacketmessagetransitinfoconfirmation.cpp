/*
 * Writes and reads the single flag saying whether the receiver took the message as input.
 */
#include "cpacketmessagetransitinfoconfirmation.h"

void CPacketMessageTransitInfoConfirmation::toDataStream(QDataStream& stream) const
{
    stream << asInput;
}

void CPacketMessageTransitInfoConfirmation::fromDataStream(QDataStream& stream)
{
    stream >> asInput;
}
