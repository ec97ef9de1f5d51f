#pragma once

#include "csecuritypackettype.h"

#include "cipcpacket.h"

#include <QByteArray>
#include <QString>

// The client introduces itself after the key exchange: its user name and the absolute path of its application folder.
// Payload: QString clientName, QString launchDir.
class CPacketIpcSecurityHello : public CIpcPacket
{
public:
    CPacketIpcSecurityHello() : CIpcPacket(SecurityPacket::Hello) {}

    void toDataStream(QDataStream& stream) const override { stream << clientName << launchDir; }
    void fromDataStream(QDataStream& stream) override { stream >> clientName >> launchDir; }

    QString clientName;
    QString launchDir;
};
