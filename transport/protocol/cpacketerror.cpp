/*
 * Packs the error packet's two flags into one side code and unpacks it again.
 */
#include "cpacketerror.h"

namespace {

const qint8 WhileSending = 0;
const qint8 WhileReceiving = 1;
const qint8 NeverTaken = 2;

} // namespace

void CPacketError::toDataStream(QDataStream& stream) const
{
    // forGood is written only together with whileReceiving; an error while sending is always
    // written as 0.
    stream << (!whileReceiving ? WhileSending : forGood ? NeverTaken : WhileReceiving);
}

void CPacketError::fromDataStream(QDataStream& stream)
{
    qint8 side = WhileSending;
    stream >> side;
    // Any nonzero code reads as an error while receiving, but only code 2 reads as for good.
    whileReceiving = side != WhileSending;
    forGood = side == NeverTaken;
}
