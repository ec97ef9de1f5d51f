#pragma once

#include "cchannelabonentsettingswidget.h"

#include <QStringList>

#include <memory>

namespace Ui {
class CComAbonentSettingsWidget;
}

// One abonent's modem settings (AbonentComSettings): the telephone number and the COM
// ports through which it may be called, chosen from a menu of the channel's active
// ports ("Любой", an empty list, allows every port). The active ports come from
// "channelCom.conf", read again by a new editor only when the file changed.
class CComAbonentSettingsWidget : public CChannelAbonentSettingsWidget
{
    Q_OBJECT

public:
    explicit CComAbonentSettingsWidget(QWidget* parent = nullptr);
    ~CComAbonentSettingsWidget() override;

    QByteArray saveData() const override;
    QString loadData(const QByteArray& data) override;
    QString canApply() override;
    QString prettySettings() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void on_tbnPorts_clicked();
    void portChecked(bool checked);
    void anyPortClicked();

private:
    Q_DISABLE_COPY(CComAbonentSettingsWidget)

    void updatePorts();

    std::unique_ptr<Ui::CComAbonentSettingsWidget> m_ui;
    QStringList m_ports;
};
