#pragma once

#include "csecuritypackettype.h"

#include "cipcpacket.h"

#include <QByteArray>
#include <QString>

// The protocol version each end sends first.
// Payload: qint32 version.
class CPacketIpcSecurityVersion : public CIpcPacket
{
public:
    CPacketIpcSecurityVersion() : CIpcPacket(SecurityPacket::Version) {}

    void toDataStream(QDataStream& stream) const override { stream << version; }
    void fromDataStream(QDataStream& stream) override { stream >> version; }

    qint32 version = 0;
};
