#pragma once

#include "csecuritypackettype.h"

#include "cipcpacket.h"

#include <QByteArray>
#include <QString>

// Removes a file with the daemon's rights.
// Payload: QString path.
class CPacketRemoveFile : public CIpcPacket
{
public:
    CPacketRemoveFile() : CIpcPacket(SecurityPacket::RemoveFile) {}

    void toDataStream(QDataStream& stream) const override { stream << path; }
    void fromDataStream(QDataStream& stream) override { stream >> path; }

    QString path;
};
