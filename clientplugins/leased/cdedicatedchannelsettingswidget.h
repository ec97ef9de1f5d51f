#pragma once

#include "cserialchannelsettingswidget.h"

#include <memory>

namespace Ui {
class CDedicatedChannelSettingsWidget;
}

class CDedicatedPortsModel;

// The editor of "channelDedicated.conf": the dedicated lines' COM ports, whether a line
// stays up after an exchange, and the block size; active ports are registered under
// channel type 3.
class CDedicatedChannelSettingsWidget : public CSerialChannelSettingsWidget
{
    Q_OBJECT

public:
    explicit CDedicatedChannelSettingsWidget(QWidget* parent = nullptr);
    ~CDedicatedChannelSettingsWidget() override;

protected:
    QString filePath() const override;
    bool dropsEntriesBeforeReading() const override { return false; }
    void storeOwnFields() const override;
    void showOwnFields() override;

private:
    Q_DISABLE_COPY(CDedicatedChannelSettingsWidget)

    CDedicatedPortsModel& dedicatedModel() const;

    std::unique_ptr<Ui::CDedicatedChannelSettingsWidget> m_ui;
};
