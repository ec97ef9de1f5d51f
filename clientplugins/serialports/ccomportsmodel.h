#pragma once

#include "cserialportsmodel.h"

// The port table of "channelCom.conf" (ChannelComSettings), channel type 2.
class CComPortsModel : public CSerialPortsModel
{
    Q_OBJECT

public:
    CComPortsModel();

protected:
    QByteArray recordBytes() const override;
    QString readRecord(const QByteArray& data) override;
};
