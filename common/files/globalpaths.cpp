/*
 * Works out where the installation's folders and files lie, and gives threads a shared stop flag
 * they can sleep on. The application folder comes from a test override or from Qt, and the root,
 * its parent, is worked out on first use and kept in g_root. Every other getter builds on one of
 * these two through subDir or fileIn, so changing the override moves them all at once and bumps
 * the layout generation so callers can redo what they cached. levelOfPath goes the other way, from
 * a path back to its level's data tree, and the stop functions wake every sleeper when a stop is
 * set.
 */
#include "globalpaths.h"
#include "globallevels.h"
#include "globalpaths_p.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>

#include <atomic>

namespace Global {
namespace {

// Guards both g_applicationDirOverride and g_root, so an override and the root worked out from it
// always change together.
QMutex g_rootMutex;
QString g_applicationDirOverride;
// A default QDir is relative, so isRelative() marks a root not yet worked out; it is set to an
// absolute path once computed.
QDir g_root;
// Read without a lock by isStopRequested, but written only under g_stopMutex, so a sleeper that
// has just checked it cannot miss the wakeAll.
std::atomic_bool g_stopRequested { false };
QMutex g_stopMutex;
QWaitCondition g_stopAsked;
// Compared by cached log locations to notice that the layout moved.
std::atomic_int g_layoutGeneration { 0 };

QDir subDir(const QDir& parent, const QString& name)
{
    return QDir(parent.absoluteFilePath(name));
}

QString fileIn(const QDir& parent, const QString& name)
{
    return parent.absoluteFilePath(name);
}

} // namespace

QDir applicationDir()
{
    {
        QMutexLocker lock(&g_rootMutex);
        if (!g_applicationDirOverride.isEmpty())
            return QDir(g_applicationDirOverride);
    }
    return QDir(QCoreApplication::applicationDirPath());
}

QDir rootDir()
{
    // Taken before locking, since applicationDir locks the same non-recursive mutex itself.
    const QDir application = applicationDir();
    QMutexLocker lock(&g_rootMutex);
    if (g_root.isRelative()) {
        QDir root = application;
        // For an application folder /opt/app/bin this gives the root /opt/app.
        root.cdUp();
        g_root = QDir(root.absolutePath());
    }
    return g_root;
}

void setApplicationDirOverride(const QString& path)
{
    {
        QMutexLocker lock(&g_rootMutex);
        // A relative path is resolved against the current folder at the time of the call, and
        // clearing g_root makes the next rootDir recompute from the new folder.
        g_applicationDirOverride = QDir(path).absolutePath();
        g_root = QDir();
    }
    // Bumped after the lock is released, once the new root can already be computed.
    ++g_layoutGeneration;
}

int layoutGeneration()
{
    return g_layoutGeneration;
}

QDir settingsDir() { return subDir(rootDir(), QStringLiteral("settings/")); }
QString settingsFilePath() { return fileIn(settingsDir(), QStringLiteral("settings.ini")); }
QString generalSettingsFilePath() { return fileIn(settingsDir(), QStringLiteral("generalSettings.ini")); }
QString secrecyFilePath() { return fileIn(settingsDir(), QStringLiteral("secrecy.conf")); }
QString titlesFilePath() { return fileIn(settingsDir(), QStringLiteral("titles.conf")); }
QString autoDeletionFilePath() { return fileIn(settingsDir(), QStringLiteral("autoDeletion.conf")); }
QString notificationsFilePath() { return fileIn(settingsDir(), QStringLiteral("notifications.conf")); }
QString channelsFilePath() { return fileIn(settingsDir(), QStringLiteral("channels.conf")); }
QString channelIpFilePath() { return fileIn(settingsDir(), QStringLiteral("channelIp.conf")); }
QString channelComFilePath() { return fileIn(settingsDir(), QStringLiteral("channelCom.conf")); }
QString channelDedicatedFilePath() { return fileIn(settingsDir(), QStringLiteral("channelDedicated.conf")); }
QString abonentsFilePath() { return fileIn(settingsDir(), QStringLiteral("abonents.conf")); }
QString groupsFilePath() { return fileIn(settingsDir(), QStringLiteral("groups.conf")); }
QDir soundsDir() { return subDir(rootDir(), QStringLiteral("settings/sounds/")); }

// Plug-in folders hang off the application folder, not the root.
QDir messagesPluginsDir() { return subDir(applicationDir(), QStringLiteral("messagesPlugins/")); }
QDir settingsPluginsDir() { return subDir(applicationDir(), QStringLiteral("settingsPlugins/")); }
QDir channelSettingsPluginsDir() { return subDir(applicationDir(), QStringLiteral("channelSettingsPlugins/")); }
QDir notificationPluginsDir() { return subDir(applicationDir(), QStringLiteral("notificationPlugins/")); }
QDir channelPluginsDir() { return subDir(applicationDir(), QStringLiteral("channelPlugins/")); }
QDir windowPluginsDir() { return subDir(applicationDir(), QStringLiteral("windowPlugins/")); }

QDir emergencyPatchDir() { return subDir(rootDir(), QStringLiteral("emergecyPatch/")); }
QDir runDir() { return subDir(rootDir(), QStringLiteral("run/")); }
QDir dataDir() { return subDir(rootDir(), QStringLiteral("data/")); }
// Level 2 gives <root>/data/2/.
QDir levelDataDir(int level) { return subDir(dataDir(), QStringLiteral("%1/").arg(level)); }
// The states file always lives in level 0's tree, whatever level is current.
QString abonentsStatesFilePath() { return fileIn(levelDataDir(0), QStringLiteral("abonents.states")); }
QDir logDir(int level) { return subDir(levelDataDir(level), QStringLiteral("log/")); }
QString journalsFilePath(int level) { return fileIn(levelDataDir(level), QStringLiteral("journals_2.2.db")); }
QDir journalsRenderDir(int level) { return subDir(levelDataDir(level), QStringLiteral("journalsRender")); }
QDir messagesDir(int level) { return subDir(levelDataDir(level), QStringLiteral("messages/")); }
QDir inputMessagesDir(int level) { return subDir(messagesDir(level), QStringLiteral("input/")); }
QDir outputMessagesDir(int level) { return subDir(messagesDir(level), QStringLiteral("output/")); }
QDir draftMessagesDir(int level) { return subDir(messagesDir(level), QStringLiteral("draft/")); }
QDir incompleteMessagesDir(int level) { return subDir(messagesDir(level), QStringLiteral("incomplete/")); }
QDir transitMessagesDir(int level) { return subDir(messagesDir(level), QStringLiteral("transit/")); }
QDir tasksDir(int level) { return subDir(levelDataDir(level), QStringLiteral("tasks/")); }
QDir tasksToInterfaceDir(int level) { return subDir(tasksDir(level), QStringLiteral("toInterface")); }
QDir tasksToTransportDir(int level) { return subDir(tasksDir(level), QStringLiteral("toTransport")); }

namespace {

// The level's digit of a path below the data folder spelled as base.
int levelBelow(const QString& path, const QString& base)
{
    // With base /opt/app/data, the path /opt/app/data/2/log gives 2, and so does /opt/app/data/2
    // itself; /opt/app/data/23 gives -1 because the character after the digit is not '/'. Only
    // single-digit levels are recognised. An empty base is refused, since "/" would otherwise
    // match every absolute path, and the size check guarantees that at(data.size()) exists.
    const QString data = base + QLatin1Char('/');
    if (base.isEmpty() || !path.startsWith(data) || path.size() < data.size() + 1)
        return -1;
    const int level = path.at(data.size()).digitValue();
    const bool whole = path.size() == data.size() + 1 || path.at(data.size() + 1) == QLatin1Char('/');
    return whole && level >= 0 && level < SecrecyLevelCount ? level : -1;
}

} // namespace

int levelOfPath(const QString& path)
{
    const int level = levelBelow(path, dataDir().absolutePath());
    // If the spelled path fails, the path is tried with links resolved; canonicalPath is empty
    // when the data folder does not exist, and levelBelow then returns -1.
    return level >= 0 ? level : levelBelow(path, dataDir().canonicalPath());
}

bool isStopRequested() { return g_stopRequested; }

void setStopRequested(bool requested)
{
    QMutexLocker lock(&g_stopMutex);
    g_stopRequested = requested;
    if (requested)
        g_stopAsked.wakeAll();
}

bool sleepUnlessStopped(int ms)
{
    // Started before the lock, so time spent waiting for the mutex counts toward ms; a negative ms
    // never expires, and 0 returns at once with the current flag.
    QDeadlineTimer deadline(ms);
    QMutexLocker lock(&g_stopMutex);
    // The loop covers spurious wakeups; wait releases the mutex while it sleeps and returns no
    // later than the deadline.
    while (!g_stopRequested && !deadline.hasExpired())
        g_stopAsked.wait(&g_stopMutex, deadline);
    return !g_stopRequested;
}

} // namespace Global
