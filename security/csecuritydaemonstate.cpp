/*
 * Makes one log summary per level 0 to 3; clientLines clamps its argument, so level 7 gets level
 * 3's summary and -1 level 0's.
 */
#include "csecuritydaemonstate.h"

#include "cpeerlogsummary.h"
#include "csecurityclient.h"

CSecurityDaemonState::CSecurityDaemonState()
{
    for (int level = 0; level < int(m_clientLines.size()); ++level)
        m_clientLines[size_t(level)] = CSecurityClient::linesOfLevel(level);
}

CSecurityDaemonState::~CSecurityDaemonState() = default;

CPeerLogSummary* CSecurityDaemonState::clientLines(int level) const
{
    return m_clientLines[size_t(qBound(0, level, int(m_clientLines.size()) - 1))].get();
}
