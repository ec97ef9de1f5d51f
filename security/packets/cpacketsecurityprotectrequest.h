#pragma once

#include "csecuritypackettype.h"

#include "cipcpacket.h"

#include <QByteArray>
#include <QString>

// The daemon's 64-byte challenge of the key exchange.
// Payload: QByteArray key.
class CPacketSecurityProtectRequest : public CIpcPacket
{
public:
    CPacketSecurityProtectRequest() : CIpcPacket(SecurityPacket::ProtectRequest) {}

    void toDataStream(QDataStream& stream) const override { stream << key; }
    void fromDataStream(QDataStream& stream) override { stream >> key; }

    QByteArray key;
};
