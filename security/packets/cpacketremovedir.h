#pragma once

#include "csecuritypackettype.h"

#include "cipcpacket.h"

#include <QByteArray>
#include <QString>

// Removes a folder with everything below it.
// Payload: QString path.
class CPacketRemoveDir : public CIpcPacket
{
public:
    CPacketRemoveDir() : CIpcPacket(SecurityPacket::RemoveDir) {}

    void toDataStream(QDataStream& stream) const override { stream << path; }
    void fromDataStream(QDataStream& stream) override { stream >> path; }

    QString path;
};
