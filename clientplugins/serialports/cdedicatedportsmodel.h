#pragma once

#include "cserialportsmodel.h"

// The port table of "channelDedicated.conf" (ChannelDedicatedSettings), channel type 3;
// it also carries the record's keepConnection.
class CDedicatedPortsModel : public CSerialPortsModel
{
    Q_OBJECT

public:
    CDedicatedPortsModel();

    bool keepConnection() const { return m_keepConnection; }
    void setKeepConnection(bool keep) { m_keepConnection = keep; }

protected:
    QByteArray recordBytes() const override;
    QString readRecord(const QByteArray& data) override;

private:
    bool m_keepConnection = true;
};
