#pragma once

#include "cpacket.h"

#include <QByteArray>

// Transport packet 78: a task in its byte form.
// Payload, in order:
//   task           QByteArray (quint32 count or FFFFFFFF, bytes)
class CPacketTask : public CPacket
{
public:
    static constexpr quint16 Type = 78;

    CPacketTask()
        : CPacket(Type)
    {
    }

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    QByteArray task;
};
