#pragma once

#include "channeldedicatedsettings.h"
#include "cserialserver.h"

// The dedicated-line channel's server: one CDedicatedThread per active port of
// "channelDedicated.conf". Lines connect by themselves when their carrier comes, so
// there is never a free line to call over: a call is answered with notConnected. A
// change of the port list or of keepConnection rebuilds every line, a change of the
// block size alone none.
//
// Thread: as CSerialServer.
class CDedicatedServer : public CSerialServer
{
    Q_OBJECT

public:
    CDedicatedServer();

    bool hasFreeChannel() const override;
    bool isHardwareOn() const override;

public slots:
    void settingsWasChanged() override;
    void connectToAbonent(const QString& abonentName, const QByteArray& abonentsData) override;

protected:
    void loadSettings() override;
    QList<ComPortSettings> ports() const override { return m_settings.ports; }
    CSerialPortThread* createThread(const ComPortSettings& port) override;
    void stopInOwnThread() override;

private:
    Q_DISABLE_COPY(CDedicatedServer)

    ChannelDedicatedSettings m_settings;
};
