/*
 * Function entries are traced to the log when the "Debug/all" setting is on; otherwise they go
 * into a mutex-guarded ring of recent names, which recentFunctions() copies out. The setting is
 * read once and then cached.
 */
#include "_cfunctiondebug.h"

#include "csettings.h"
#include "globaldebug.h"

#include <QMutex>
#include <QStringList>

#include <atomic>

namespace Global {
extern std::atomic_int g_debugAll;
}

namespace {

const int RingSize = 64;

QMutex g_ringMutex;
QStringList g_ring;

bool debugAllOn()
{
    // A negative g_debugAll means the setting is not read yet; the first call starts the
    // foundation and caches it as 0 or 1.
    if (Global::g_debugAll >= 0)
        return Global::g_debugAll == 1;
    Global::startFoundation();
    Global::g_debugAll = CSettings().boolValue(QStringLiteral("Debug/all"), false) ? 1 : 0;
    return Global::g_debugAll == 1;
}

} // namespace

_CFunctionDebug::_CFunctionDebug(const char* signature)
{
    enter(QLatin1String(signature));
}

_CFunctionDebug::_CFunctionDebug(const char* file, int line, const char* function)
{
    enter(QStringLiteral("%1:%2 %3").arg(QLatin1String(file).mid(6)).arg(line).arg(QLatin1String(function)));
}

_CFunctionDebug::~_CFunctionDebug()
{
    // m_name stays empty in ring mode, so only an entry that was logged gets a closing line.
    if (!m_name.isEmpty())
        Global::debug(QStringLiteral("_CFunctionDebug"), m_name + QStringLiteral(" }"), 0, 0);
}

void _CFunctionDebug::enter(const QString& name)
{
    if (debugAllOn()) {
        m_name = name;
        Global::debug(QStringLiteral("_CFunctionDebug"), m_name + QStringLiteral(" {"), 0, 0);
        return;
    }
    QMutexLocker lock(&g_ringMutex);
    g_ring.append(name);
    if (g_ring.size() > RingSize)
        g_ring.removeFirst();
}

QStringList Global::recentFunctions()
{
    QMutexLocker lock(&g_ringMutex);
    return g_ring;
}
