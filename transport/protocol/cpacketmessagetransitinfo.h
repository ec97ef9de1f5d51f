#pragma once

#include "cpacket.h"

#include <QStringList>

// Transport packet 73: closes a transfer: the filtered names of the receivers it serves
// and of the abonents the message has passed.
// Payload, in order:
//   receivers      QStringList (quint32 count, QStrings)
//   route          QStringList (quint32 count, QStrings)
// A list of more than CMessage::MaxReceivers names does not decode.
class CPacketMessageTransitInfo : public CPacket
{
public:
    static constexpr quint16 Type = 73;

    CPacketMessageTransitInfo()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    QStringList receivers;
    QStringList route;
};
