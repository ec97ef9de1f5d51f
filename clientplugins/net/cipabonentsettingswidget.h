#pragma once

#include "cchannelabonentsettingswidget.h"

#include <memory>

namespace Ui {
class CIPChannelWidget;
}

// One abonent's IP settings: its address and incoming TCP port (AbonentIpSettings).
// A new form offers the workstation's own listening port from "channelIp.conf".
class CIPAbonentSettingsWidget : public CChannelAbonentSettingsWidget
{
    Q_OBJECT

public:
    explicit CIPAbonentSettingsWidget(QWidget* parent = nullptr);
    ~CIPAbonentSettingsWidget() override;

    QByteArray saveData() const override;
    QString loadData(const QByteArray& data) override;
    QString canApply() override;
    QString prettySettings() const override;
    void setDisplayExtendedSettings(bool on) override;

    // Opens a terminal that pings the blob's address; a blob that does not read, an
    // empty address or one that is not an address or host name starts nothing.
    static void ping(const QByteArray& abonentSettings);

private:
    Q_DISABLE_COPY(CIPAbonentSettingsWidget)

    std::unique_ptr<Ui::CIPChannelWidget> m_ui;
};
