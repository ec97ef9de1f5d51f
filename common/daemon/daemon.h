#pragma once

#include "cabstractdaemon.h"
#include "csingleapplicationhelper.h"
#include "globaldebug.h"

#include <QCoreApplication>
#include <QStringList>

#include <type_traits>

// The start-up road both daemons share: emergency patch, command-line verbs,
// single-instance guard, daemon type, and the run as a console program ("dev") or as
// a service of the service manager.

enum AppType {
    AppTypeUnknown = 0,
    AppTypeTransport = 1,
    AppTypeSecurity = 2,
};

// How a daemon process ends when it does not get to run.
enum DaemonExitCode {
    DaemonPatchStarted = 1,
    DaemonNoAdminRights = 2,
    DaemonUnknownType = 3,
    DaemonManagerFailed = 4,
    DaemonCreateFailed = 5,
    DaemonOpenFailed = 6,
    DaemonDeleteFailed = 7,
    DaemonServiceFailed = 8,
    DaemonNoIpcKey = 9, // no key made by root: setup must run first
    DaemonAnotherInstance = 64,
    // A folder it needs is not accessible: the transport daemon's level folder, either
    // daemon's own folder of "run/", which holds its single-instance lock.
    DaemonFolderFailed = 128,
};

// From the program's file name, in any letter case and with any tail.
AppType appType();
// The name of the daemon's service ("ormixRelay", "ormixGuard"), which its unit and its
// folder of "run/" bear; empty for an unknown type.
QString daemonServiceName(AppType type);
// The account the relay's unit runs it under, which install makes.
QString relayAccountName();

// From the first moment on, the controls of the operating system wait for the daemon
// instead of ending the process with their default action.
void daemon_holdSignals();

// Starts the program of the same name in "emergecyPatch/" instead of this one, when
// it is there and safe to run. True when it was started.
bool daemon_startEmergencyPatch();
// What the daemon needs of the installation tree: the IPC key, which only root makes
// (the daemon's program passes it, the framework being below the IPC base). install
// makes it as root, besides the daemon's folder of "run/" and the unit; a run ends with
// DaemonNoIpcKey without it. Empty, else the line (logged already) that says why not.
using TreePreparation = QString (*)();

// "install", "remove" or "help" among the arguments (letter case and '-' ignored):
// runs the first one found and gives its exit code.
bool daemon_runVerb(const QStringList& arguments, int* exitCode, TreePreparation prepareTree = nullptr);

// Runs the daemon until its event loop ends and gives the exit code. Either control
// stops the daemon that daemon_makeHandler remembered, once.
int daemon_exec(QCoreApplication* application, CAbstractDaemon* daemon);

// Checks first, changing nothing when the install cannot be done: root, the daemon
// type, the unit folder, no unit of that name (one of another tree is named with its
// program), and root's "run/". Then makes the relay's account when missing, the
// daemon's folder of "run/" for its account, what prepareTree makes, and the unit.
int daemon_install(TreePreparation prepareTree = nullptr);
// Removes the unit and gives the daemon's folder of "run/" back to root.
int daemon_remove();

// Remembers the daemon for the console controls: Ctrl+C and a terminate request stop
// it and end the event loop; Ctrl+\ and a hang-up are ignored.
void daemon_makeHandler(CAbstractDaemon* daemon);
// Detaches the console controls; waits for one in progress. Before the daemon goes.
void daemon_removeHandler();
// After the console controls are detached, for a daemon whose event loop ran: stops
// it when no control did, and when a thread of it still runs, logs which and ends the
// process at once with exitCode, so that no destructor runs under that thread.
void daemon_finish(CAbstractDaemon* daemon, int exitCode);

// Ends the event loop of the main thread, or the one about to run. Any thread.
void daemon_quit();

template <class T>
int daemonExec(QCoreApplication* application, TreePreparation prepareTree = nullptr)
{
    static_assert(std::is_base_of<CAbstractDaemon, T>::value, "a daemon implements CAbstractDaemon");
    static_assert(std::is_default_constructible<T>::value, "a daemon is made without arguments");
    daemon_holdSignals();
    // A daemon's console is its own: its log lines go there too.
    Global::echoToConsole(true);
    Global::startFoundation();
    if (daemon_startEmergencyPatch())
        return DaemonPatchStarted;
    int exitCode = 0;
    if (daemon_runVerb(application->arguments(), &exitCode, prepareTree))
        return exitCode;
    const CSingleApplicationHelper guard;
    if (guard.refusal() != 0)
        return guard.refusal();
    if (prepareTree && !prepareTree().isEmpty())
        return DaemonNoIpcKey;
    T daemon;
    daemon_makeHandler(&daemon);
    exitCode = daemon_exec(application, &daemon);
    daemon_removeHandler();
    daemon_finish(&daemon, exitCode);
    return exitCode;
}
