#pragma once

#include "cchannelsettingsplugin.h"

// panelSerial's plug-in object: the modem channel over COM ports (type 2).
class CComChannelPlugin : public CChannelSettingsPlugin
{
public:
    int type() override;
    QString name() override;
    CChannelAbonentSettingsWidget* createAbonentSettingsWidget() override;
    CChannelSettingsWidget* createChannelSettingsWidget() override;
    // The same abonent when both blobs read and their telephone numbers are equal.
    bool isSameAbonent(const QByteArray& first, const QByteArray& second) override;
};
