#pragma once

#include "cpacket.h"

#include <QByteArray>

// Transport packet 77: one part of the current attachment; last on its last part.
// Payload, in order:
//   part           QByteArray (quint32 count or FFFFFFFF, bytes)
//   last           qint8 0 or 1
class CPacketMessageAttach : public CPacket
{
public:
    static constexpr quint16 Type = 77;

    CPacketMessageAttach()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    QByteArray part;
    bool last = false;
};
