#pragma once

#include "cabstractdaemon.h"

// The security daemon object. For now it only reports that it started and stopped.
class CSecurityDaemonIpcServer : public CAbstractDaemon
{
public:
    CSecurityDaemonIpcServer() = default;

    int start() override;
    void stop() override;
};
