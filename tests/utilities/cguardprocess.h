#pragma once

#include "cchildprocess.h"

class CPrivateEtc;

#include <QProcess>
#include <QString>
#include <QStringList>

// The real ormixGuard run in console mode from a test tree's program folder, on free
// ports of 127.0.0.1 written into the tree's settings. Every wait has a time-out.
class CGuardProcess
{
public:
    ~CGuardProcess();

    // Starts the daemon of the tree whose root is given, copying it into bin/ when the
    // tree has none, under prlimit with limits when they are given, on free ports it
    // writes into the tree's settings; true once it listens.
    bool start(const QString& root, const QStringList& limits = QStringList());
    // Writes free ports into the tree's settings for the next launch.
    void writePorts(const QString& root);
    // Starts it as start does on the ports written before, touching no settings
    // (another account may have put anything there); true once it listens within the
    // time.
    bool launch(const QString& root, const QStringList& limits = QStringList(), int timeoutMs = 10000);
    void stop();
    // Later launches run the daemon with the test's own /etc (its accounts and groups).
    void useEtc(const CPrivateEtc* etc) { m_etc = etc; }
    // Sends SIGTERM and waits the time: the exit code of a daemon that ended by itself,
    // before too, -1 for one that crashed or did not end (it is killed then).
    int terminate(int timeoutMs);
    // The IPC port it listens on.
    quint16 port() const { return m_port; }
    // What the daemon wrote to its standard error (Qt's warnings among it).
    QByteArray errors() const;

private:
    CChildProcess m_process;
    quint16 m_port = 0;
    QString m_errors; // the file of its standard error
    const CPrivateEtc* m_etc = nullptr;
};
