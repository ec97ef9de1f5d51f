#pragma once

#include <QProcess>
#include <QString>

// The real ormixGuard run in console mode from a test tree's program folder, on free
// ports of 127.0.0.1 written into the tree's settings. Every wait has a time-out.
class CGuardProcess
{
public:
    ~CGuardProcess();

    // Starts the daemon of the tree whose root is given, copying it into bin/ when the
    // tree has none; true once it listens.
    bool start(const QString& root);
    void stop();

private:
    QProcess m_process;
};
