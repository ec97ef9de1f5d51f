#pragma once

#include "cchannelabonentsettingswidget.h"

#include <memory>

namespace Ui {
class CDedicatedAbonentSettingsWidget;
}

// One abonent's dedicated line (AbonentDedicatedSettings): the COM port that leads to
// it, chosen among the active ports of "channelDedicated.conf" as they were when the
// editor was built.
class CDedicatedAbonentSettingsWidget : public CChannelAbonentSettingsWidget
{
    Q_OBJECT

public:
    explicit CDedicatedAbonentSettingsWidget(QWidget* parent = nullptr);
    ~CDedicatedAbonentSettingsWidget() override;

    QByteArray saveData() const override;
    QString loadData(const QByteArray& data) override;
    QString canApply() override;
    QString prettySettings() const override;

private:
    Q_DISABLE_COPY(CDedicatedAbonentSettingsWidget)

    std::unique_ptr<Ui::CDedicatedAbonentSettingsWidget> m_ui;
};
