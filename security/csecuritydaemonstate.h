#pragma once

#include "cfairmutex.h"
#include "cipcframebudget.h"
#include "csettingsrequests.h"

#include <array>
#include <memory>

class CPeerLogSummary;

// What every connection of one ormixGuard shares: the turn of the requests that work
// on files and services, the turn of the exports, the settings changes waiting for
// their sync, the memory the unfinished frames of each account may hold, and the
// bounds of what each account makes the daemon log. The daemon object makes it, and
// each connection's protocol holds it too, so that it outlives every thread that uses
// it.
class CSecurityDaemonState
{
public:
    CSecurityDaemonState();
    ~CSecurityDaemonState();

    // Requests 5 to 8 of all connections, one at a time, in the order they came. Work
    // that another account can slow down (a journal, an archive's journal figures)
    // never runs under it.
    CFairMutex commands;
    // The file part of one export at a time.
    CFairMutex exports;
    CSettingsRequests settings;
    const std::shared_ptr<CIpcFrameBudget> frames = CIpcFrameBudget::configured();

    // The summary of the lines about clients whose log is that level's (0 to 3), which
    // it writes there (CSecurityClient::bindThread).
    CPeerLogSummary* clientLines(int level) const;

private:
    Q_DISABLE_COPY(CSecurityDaemonState)

    std::array<std::unique_ptr<CPeerLogSummary>, 4> m_clientLines;
};
