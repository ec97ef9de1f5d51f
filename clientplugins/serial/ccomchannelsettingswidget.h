#pragma once

#include "cserialchannelsettingswidget.h"

#include <memory>

namespace Ui {
class CComChannelSettingsWidget;
}

// The editor of "channelCom.conf": the modem channel's COM ports and block size; its
// active ports are registered under channel type 2.
class CComChannelSettingsWidget : public CSerialChannelSettingsWidget
{
    Q_OBJECT

public:
    explicit CComChannelSettingsWidget(QWidget* parent = nullptr);
    ~CComChannelSettingsWidget() override;

protected:
    QString filePath() const override;
    bool dropsEntriesBeforeReading() const override { return true; }

private:
    Q_DISABLE_COPY(CComChannelSettingsWidget)

    std::unique_ptr<Ui::CComChannelSettingsWidget> m_ui;
};
