#pragma once

#include "cchannelplugin.h"

// What the modem and the dedicated-line plug-ins share: the randomised changes of an
// abonent's reconnect time. An increase takes a small value to 30..177 s, at most
// doubles one from 30 to 900 s and pulls a larger one back to 420..899 s; a decrease
// takes a small value to 3..49 s, lowers a middle one to between q + 9 and x - 10 s
// (q = x / 2.5) and sets a large one to 600..899 s.
class CSerialPlugin : public CChannelPlugin
{
public:
    void increaseReconnectTimeout(int& seconds) override;
    void decreaseReconnectTimeout(int& seconds) override;
};
