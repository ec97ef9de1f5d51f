#pragma once

#include <QDir>
#include <QString>

// The installation layout: the application folder holds the programs and plug-in
// folders, its parent is the installation root with "settings/", "data/<level>/",
// "emergecyPatch/" and "run/". No getter touches the disk.
namespace Global {

QDir applicationDir();
QDir rootDir();

QDir settingsDir();
QString settingsFilePath();
QString generalSettingsFilePath();
QString secrecyFilePath();
QString titlesFilePath();
QString autoDeletionFilePath();
QString notificationsFilePath();
QString channelsFilePath();
QString channelIpFilePath();
QString channelComFilePath();
QString channelDedicatedFilePath();
QString abonentsFilePath();
QString groupsFilePath();
QDir soundsDir();

QDir messagesPluginsDir();
QDir settingsPluginsDir();
QDir channelSettingsPluginsDir();
QDir notificationPluginsDir();
QDir channelPluginsDir();
QDir windowPluginsDir();

QDir emergencyPatchDir();
// Root's folder of the daemons' own folders ("run/ormixRelay/", "run/ormixGuard/"),
// each written only by its daemon's account: their single-instance sockets.
QDir runDir();
QDir dataDir();
QDir levelDataDir(int level);
QString abonentsStatesFilePath();
QDir logDir(int level);
QString journalsFilePath(int level);
QDir journalsRenderDir(int level);
QDir messagesDir(int level);
QDir inputMessagesDir(int level);
QDir outputMessagesDir(int level);
QDir draftMessagesDir(int level);
QDir incompleteMessagesDir(int level);
QDir transitMessagesDir(int level);
QDir tasksDir(int level);
QDir tasksToInterfaceDir(int level);
QDir tasksToTransportDir(int level);
// The secrecy level whose data tree holds path (spelled as these getters spell it, or
// with every link resolved), or -1.
int levelOfPath(const QString& path);

bool isStopRequested();
void setStopRequested(bool requested);
// Sleeps ms, or less when a stop is asked for meanwhile: false then. A start that waits
// on the main thread would otherwise hold a stop back for as long as it waits.
bool sleepUnlessStopped(int ms);

// Places the program in another application folder, so that a test can run the
// foundation against a temporary installation tree. Products never call it.
void setApplicationDirOverride(const QString& path);

} // namespace Global
