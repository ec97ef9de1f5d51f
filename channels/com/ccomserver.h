#pragma once

#include "channelcomsettings.h"
#include "cserialserver.h"

// The modem channel's server: one CComThread per active port of "channelCom.conf".
// A call goes to the first free line that the abonent's port list allows; a change of
// the port list rebuilds every line, a change of the block size alone none.
//
// Thread: as CSerialServer.
class CComServer : public CSerialServer
{
    Q_OBJECT

public:
    CComServer();

    bool hasFreeChannel() const override;
    bool isHardwareOn() const override;

public slots:
    void settingsWasChanged() override;
    void connectToAbonent(const QString& abonentName, const QByteArray& abonentsData) override;

protected:
    void loadSettings() override;
    QList<ComPortSettings> ports() const override { return m_settings.ports; }
    CSerialPortThread* createThread(const ComPortSettings& port) override;

private:
    Q_DISABLE_COPY(CComServer)

    ChannelComSettings m_settings;
};
