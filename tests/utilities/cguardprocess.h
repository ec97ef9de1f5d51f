#pragma once

#include <QProcess>
#include <QString>

class CTestInstallation;

// The real ormixGuard run in console mode from a test tree's program folder, on free
// ports of 127.0.0.1 written into the tree's settings. Every wait has a time-out.
class CGuardProcess
{
public:
    ~CGuardProcess();

    // Copies the daemon into the tree and starts it; true once it listens.
    bool start(const CTestInstallation& tree);
    void stop();

private:
    QProcess m_process;
};
