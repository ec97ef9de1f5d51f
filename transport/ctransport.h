#pragma once

#include "cabstractdaemon.h"

// The transport daemon object. For now it only reports that it started and stopped.
class CTransport : public CAbstractDaemon
{
public:
    CTransport() = default;

    int start() override;
    void stop() override;
};
