#pragma once

#include "cserialplugin.h"

// The plug-in object of linkLeased, the dedicated-line channel (type 3).
class CDedicatedPlugin : public CSerialPlugin
{
public:
    int type() const override;
    QString name() const override;
    CChannelServer* createServer() override;
};
