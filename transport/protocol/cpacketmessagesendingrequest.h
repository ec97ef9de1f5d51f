#pragma once

#include "cpacket.h"

#include <QString>

// Transport packet 69: offer of a message: its secrecy level (0..3), its id and its
// total size in bytes.
// Payload, in order:
//   secrecy        qint32
//   messageId      QString (quint32 byte count or FFFFFFFF, UTF-16 BE)
//   size           qint64
class CPacketMessageSendingRequest : public CPacket
{
public:
    static constexpr quint16 Type = 69;

    CPacketMessageSendingRequest()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    int secrecy = 0;
    QString messageId;
    qint64 size = 0;
};
