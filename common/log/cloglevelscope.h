#pragma once

#include "globaldebug.h"
#include "globallevels.h"

#include <QtGlobal>

// While it lives, the calling thread's log lines, and its lines of the operator's work
// log, go to the logs of one secrecy level; then they go where they went before. A
// process that serves several levels opens one around its work on a level's message,
// task or journal, so that what it logs about them is read only where that level may
// read. A level outside 0 to 3 (a message not yet known) leaves the lines where they go.
// Lives on the stack of one thread; an inner scope decides over an outer one.
class CLogLevelScope
{
public:
    explicit CLogLevelScope(int level)
        : m_previous(Global::threadLogLevel())
    {
        if (level >= 0 && level < Global::SecrecyLevelCount)
            Global::setThreadLogLevel(level);
    }
    ~CLogLevelScope() { Global::setThreadLogLevel(m_previous); }

private:
    Q_DISABLE_COPY(CLogLevelScope)

    const int m_previous;
};
