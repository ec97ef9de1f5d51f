#pragma once

#include "csecuritypackettype.h"

#include "cipcpacket.h"

#include <QByteArray>
#include <QString>

// Writes a file with the daemon's rights.
// Payload: QString path, QByteArray contents.
class CPacketFile : public CIpcPacket
{
public:
    CPacketFile() : CIpcPacket(SecurityPacket::File) {}

    void toDataStream(QDataStream& stream) const override { stream << path << contents; }
    void fromDataStream(QDataStream& stream) override { stream >> path >> contents; }

    QString path;
    QByteArray contents;
};
