#pragma once

#include "cchannelsettingsplugin.h"

// panelLeased's plug-in object: the dedicated-line channel (type 3).
class CDedicatedChannelSettingsPlugin : public CChannelSettingsPlugin
{
public:
    int type() override;
    QString name() override;
    CChannelAbonentSettingsWidget* createAbonentSettingsWidget() override;
    CChannelSettingsWidget* createChannelSettingsWidget() override;
    // Byte for byte equal blobs name the same port, hence the same remote end, unless
    // Details/linkLeasedUseOnePortForSeveralAbonents lets several abonents share a port
    // (read once per process).
    bool isSameAbonent(const QByteArray& first, const QByteArray& second) override;
};
