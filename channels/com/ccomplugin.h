#pragma once

#include "cserialplugin.h"

// The plug-in object of linkSerial, the modem channel (type 2).
class CComPlugin : public CSerialPlugin
{
public:
    int type() const override;
    QString name() const override;
    CChannelServer* createServer() override;
};
