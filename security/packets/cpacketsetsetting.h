#pragma once

#include "csecuritypackettype.h"

#include "cipcpacket.h"

#include <QString>
#include <QVariant>

// Sets one key of a settings file: "ui.ini" when ui, else "generalSettings.ini".
// Never answered.
// Payload: bool ui, QString key, QVariant value (QDataStream's form: quint32 type id,
// qint8 null flag, the value).
//
// The value is read only for the plain types a settings file holds (numbers, texts,
// byte arrays, text lists, dates, times, sizes, points, rectangles). Any other type
// marks the stream corrupt: Qt's own reader would size containers from the peer's
// counts and open zone files named by it.
class CPacketSetSetting : public CIpcPacket
{
public:
    CPacketSetSetting() : CIpcPacket(SecurityPacket::SetSetting) {}

    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    bool ui = false;
    QString key;
    QVariant value;
};
