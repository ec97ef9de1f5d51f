#pragma once

#include <QtGlobal>

// A daemon as the start-up framework sees it.
class CAbstractDaemon
{
public:
    CAbstractDaemon() = default;
    virtual ~CAbstractDaemon() = default;

    // Starts the daemon on the main thread. 0: started, the event loop follows; any
    // other value is the exit code of the process and no event loop runs.
    virtual int start() = 0;
    // Stops the daemon. Called from a thread other than the main one; returns once the
    // daemon has stopped.
    virtual void stop() = 0;

private:
    Q_DISABLE_COPY(CAbstractDaemon)
};
