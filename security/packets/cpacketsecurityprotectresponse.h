#pragma once

#include "csecuritypackettype.h"

#include "cipcpacket.h"

#include <QByteArray>
#include <QString>

// The client's answer to the challenge, CIpcProtocol::protectHash of it.
// Payload: QByteArray key.
class CPacketSecurityProtectResponse : public CIpcPacket
{
public:
    CPacketSecurityProtectResponse() : CIpcPacket(SecurityPacket::ProtectResponse) {}

    void toDataStream(QDataStream& stream) const override { stream << key; }
    void fromDataStream(QDataStream& stream) override { stream >> key; }

    QByteArray key;
};
