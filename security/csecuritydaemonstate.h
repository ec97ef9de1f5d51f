#pragma once

#include "cfairmutex.h"
#include "cipcframebudget.h"
#include "csettingsrequests.h"

#include <memory>

// What every connection of one ormixGuard shares: the turn of the requests that work
// on files and services, the turn of the exports, the settings changes waiting for
// their sync, and the memory the unfinished frames of each account may hold. The daemon object makes it, and each connection's protocol holds it
// too, so that it outlives every thread that uses it.
class CSecurityDaemonState
{
public:
    CSecurityDaemonState() = default;

    // Requests 5 to 8 of all connections, one at a time, in the order they came. Work
    // that another account can slow down (a journal, an archive's journal figures)
    // never runs under it.
    CFairMutex commands;
    // The file part of one export at a time.
    CFairMutex exports;
    CSettingsRequests settings;
    const std::shared_ptr<CIpcFrameBudget> frames = CIpcFrameBudget::configured();

private:
    Q_DISABLE_COPY(CSecurityDaemonState)
};
