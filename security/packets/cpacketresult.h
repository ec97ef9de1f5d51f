#pragma once

#include "csecuritypackettype.h"

#include "cipcpacket.h"

#include <QByteArray>
#include <QString>

// The daemon's answer to requests 4 to 11: empty (or null) on success, else the error text.
// Payload: QString error.
class CPacketResult : public CIpcPacket
{
public:
    CPacketResult() : CIpcPacket(SecurityPacket::Result) {}

    void toDataStream(QDataStream& stream) const override { stream << error; }
    void fromDataStream(QDataStream& stream) override { stream >> error; }

    QString error;
};
