#pragma once

#include <QString>
#include <QStringList>

class QDir;

// What ormixClient makes sure of before it works in an installation tree: that the
// folder is one, so that nothing is created in another, and that the settings it reads
// first can be read, so that it does not go on with defaults (another port, another IPC
// key) and fail later for a reason it does not name. Each returns the reason, or empty.
namespace InstallationTree {

// The tree holds the folders of the programs, the settings and the data.
QString notATree(const QDir& root);
// The settings folder can be entered, and settings.ini and ipc.key, where they are,
// read as files of that folder's own (Platform::FolderHandle::open).
QString unreadableSettings();
// This account may change the settings (Global::mayWriteSettings); else who may: only
// the daemons' accounts write the settings folder.
QString settingsRefusal();
// For root: the groups an operator of each of the first levels needs, those the relay's
// account still lacks, and each folder left in root's group, where only root works. A
// line each, with the command that mends it.
QStringList groupAdvice(int levels);

} // namespace InstallationTree
