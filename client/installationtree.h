#pragma once

#include <QString>

class QDir;

// What ormixClient makes sure of before it works in an installation tree: that the
// folder is one, so that nothing is created in another, and that the settings it reads
// first can be read, so that it does not go on with defaults (another port, another IPC
// key) and fail later for a reason it does not name. Each returns the reason, or empty.
namespace InstallationTree {

// The tree holds the folders of the programs, the settings and the data.
QString notATree(const QDir& root);
// The settings folder can be entered, and settings.ini and ipc.key, where they are,
// read.
QString unreadableSettings();
// This account may change the settings (Global::mayWriteSettings); else who may: only
// the daemons' accounts write the settings folder.
QString settingsRefusal();
// Brings the settings folder of an older tree, which every user could write, to the
// rules of the layout: the folder Global::SettingsFolderMode, each of its files owned by
// root or the folder's owner, in the folder's group, with Global::settingsFileMode.
// Links, pipes and folders in it are left alone. The names changed; error gets what
// could not be.
QStringList mendSettingsFolder(QString* error);

} // namespace InstallationTree
