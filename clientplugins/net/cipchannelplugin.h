#pragma once

#include "cchannelsettingsplugin.h"

// panelNet's plug-in object: the IP channel (type 1), "IP-канал".
class CIPChannelPlugin : public CChannelSettingsPlugin
{
public:
    int type() override;
    QString name() override;
    CChannelAbonentSettingsWidget* createAbonentSettingsWidget() override;
    CChannelSettingsWidget* createChannelSettingsWidget() override;
    // The same abonent exactly when the blobs are byte for byte equal.
    bool isSameAbonent(const QByteArray& first, const QByteArray& second) override;
    bool canPing() override;
    void ping(const QByteArray& abonentSettings) override;
};
