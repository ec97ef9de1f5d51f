#pragma once

#include "ctestinstallation.h"
#include "ctransportipcserver.h"
#include "ipcservertesting.h"

#include <QStringList>

class QProcess;

#include <memory>

// ormixClient run as an operator runs it, in a process of its own against a temporary
// installation tree, and the transport daemon's IPC server in this process to hear its
// notices. Made once per test program: the process's IPC key is the tree's from then on.
class CClientTestFixture
{
public:
    static const int Timeout = 10000;

    struct Run
    {
        int exitCode = -1; // -1: it crashed or did not end in time
        QString out;
        QString err;
    };

    CClientTestFixture();
    ~CClientTestFixture();

    static QString programPath();

    CTestInstallation& tree() { return m_tree; }
    Run run(const QStringList& arguments) const;
    // Starts the program in process, for a test that works with it while it runs.
    void start(QProcess& process, const QStringList& arguments) const;

    // A new IPC port for the tree, where nothing listens until startServer.
    void moveToFreePort();
    bool startServer();
    void stopServer();
    CTransportIpcServer& server() { return *m_server; }
    // The notices the server has heard since it started.
    QStringList& events() { return m_recorder->events; }

private:
    CTestInstallation m_tree;
    std::unique_ptr<CTransportIpcServer> m_server;
    std::unique_ptr<Recorder> m_recorder;
};
