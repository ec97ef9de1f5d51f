#pragma once

#include "cpacket.h"

#include <QByteArray>

// Transport packet 71: the message record: the secrecy level and the bytes of the
// message's "message.info" exactly as stored.
// Payload, in order:
//   secrecy        qint32
//   record         QByteArray (quint32 count or FFFFFFFF, bytes)
class CPacketMessage : public CPacket
{
public:
    static constexpr quint16 Type = 71;

    CPacketMessage()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    int secrecy = 0;
    QByteArray record;
};
