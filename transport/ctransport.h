#pragma once

#include "cabstractdaemon.h"

#include <QObject>

// The transport daemon object that the start-up framework drives: it records an
// installation in the journals ("init"), or starts the transport through CDevil,
// stops it, and ends the program when the operator's client program asks.
//
// Thread: lives in the main thread; stop() may be called from any thread.
class CTransport : public QObject, public CAbstractDaemon
{
    Q_OBJECT

public:
    CTransport() = default;
    // Deletes CDevil. A stop changes no mode: every settings file is written with its
    // mode, and one found on disk may be another account's.
    ~CTransport() override;

    int start() override;
    // From another thread it waits (bounded) for the stop on the main thread.
    void stop() override;
    QStringList runningThreads() const override;

public slots:
    void stopByInterface();
    void internalStop();

private:
    Q_DISABLE_COPY(CTransport)

    static bool hasInitArgument();
    static void recordInstallation();

    bool m_running = false; // CDevil was made
    bool m_stopped = false; // guarded by the stop mutex once the loop runs
};
