#pragma once

#include "csecuritypackettype.h"

#include "cipcpacket.h"

#include <QByteArray>
#include <QString>

// Writes the log archive to the path.
// Payload: QString path.
class CPacketExportLogs : public CIpcPacket
{
public:
    CPacketExportLogs() : CIpcPacket(SecurityPacket::ExportLogs) {}

    void toDataStream(QDataStream& stream) const override { stream << path; }
    void fromDataStream(QDataStream& stream) override { stream >> path; }

    QString path;
};
