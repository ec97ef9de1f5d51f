/*
 * A scope is timed from construction, and its elapsed milliseconds are logged on destruction.
 */
#include "_cfunctionmeasure.h"

#include "globaldebug.h"

_CFunctionMeasure::_CFunctionMeasure(const char* name, bool always)
    : m_name(QLatin1String(name))
    , m_always(always)
{
    m_timer.start();
}

_CFunctionMeasure::~_CFunctionMeasure()
{
    const qint64 elapsed = m_timer.elapsed();
    // A scope under 1 ms stays silent unless always was given.
    if (m_always || elapsed >= 1)
        Global::debug(QStringLiteral("_CFunctionMeasure"), QStringLiteral("%1 ms - %2").arg(elapsed).arg(m_name), 0, 0);
}
