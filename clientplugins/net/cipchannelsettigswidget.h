#pragma once

#include "cchannelsettingswidget.h"

#include <memory>

namespace Ui {
class CIpChannelSettigsWidget;
}

// The editor of "channelIp.conf" (ChannelIpSettings); the form is the state. The
// listening port is registered as the device "TCP <port>" of channel type 1.
class CIpChannelSettigsWidget : public CChannelSettingsWidget
{
    Q_OBJECT

public:
    explicit CIpChannelSettigsWidget(QWidget* parent = nullptr);
    ~CIpChannelSettigsWidget() override;

    QString saveData(QString* path, QByteArray* data) const override;
    QString loadData() override;
    void setDisplayExtendedSettings(bool on) override;
    QStringList settingsFiles() const override;

private slots:
    void on_pbnSelfIp_clicked();

private:
    Q_DISABLE_COPY(CIpChannelSettigsWidget)

    std::unique_ptr<Ui::CIpChannelSettigsWidget> m_ui;
};
