#pragma once

#include "cchannelplugin.h"

// The IP channel plug-in, linkNet: channel type 1, "IP-канал".
//
// Thread: used from the host's main thread; createServer() in the server thread.
class CIpPlugin : public CChannelPlugin
{
public:
    CIpPlugin() = default;

    int type() const override;
    QString name() const override;
    CChannelServer* createServer() override;
    // 10 s steps below 30 s, then 30, 150 and 300 s, capped at
    // "Details/linkNetMaxReconnectTimeout".
    void increaseReconnectTimeout(int& seconds) override;
    // The same steps down, not below 10 s up to 600 s.
    void decreaseReconnectTimeout(int& seconds) override;
};
