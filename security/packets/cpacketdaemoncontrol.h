#pragma once

#include "csecuritypackettype.h"

#include "cipcpacket.h"

#include <QByteArray>
#include <QString>

// Starts (or continues) a service when start, else stops it.
// Payload: QString serviceName, bool start.
class CPacketDaemonControl : public CIpcPacket
{
public:
    CPacketDaemonControl() : CIpcPacket(SecurityPacket::DaemonControl) {}

    void toDataStream(QDataStream& stream) const override { stream << serviceName << start; }
    void fromDataStream(QDataStream& stream) override { stream >> serviceName >> start; }

    QString serviceName;
    bool start = false;
};
