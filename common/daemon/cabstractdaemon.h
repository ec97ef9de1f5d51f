#pragma once

#include <QStringList>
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
    // Stops the daemon, from any thread; returns once the daemon has stopped or its
    // stop time has passed.
    virtual void stop() = 0;
    // After stop: one line for each thread of the daemon still running (it did not end
    // within its stop time), empty when none is. Such a thread may still use anything
    // of the daemon's or of the process's: nothing may be freed under it.
    virtual QStringList runningThreads() const = 0;

private:
    Q_DISABLE_COPY(CAbstractDaemon)
};
