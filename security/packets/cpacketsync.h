#pragma once

#include "csecuritypackettype.h"

#include "cipcpacket.h"

#include <QByteArray>
#include <QString>

// Writes one of the two settings files back to disk: "ui.ini" when ui, else "generalSettings.ini".
// Payload: bool ui.
class CPacketSync : public CIpcPacket
{
public:
    CPacketSync() : CIpcPacket(SecurityPacket::Sync) {}

    void toDataStream(QDataStream& stream) const override { stream << ui; }
    void fromDataStream(QDataStream& stream) override { stream >> ui; }

    bool ui = false;
};
