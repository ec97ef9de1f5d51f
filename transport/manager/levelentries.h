#pragma once

#include "folderhandle.h"

#include <QDir>
#include <QList>
#include <QString>

#include <sys/stat.h>

// What the start's load looks at in a level's tree, for its messages and its tasks
// alike. Any thread.
namespace LevelEntries {

// An entry of a folder of a level's tree and the status of the entry itself.
struct Entry
{
    QString name;
    struct stat info;
};

// The names in folder, open on dir, in their order; none, the error logged, when it
// cannot be read.
QList<QByteArray> listNames(const Platform::FolderHandle& folder, const QDir& dir);
// The entries of the folder, listed and looked at through its descriptor, by name: a
// link in place of the folder lists nothing, and nothing listed is followed.
QList<Entry> listFolder(const QDir& dir);
// Written by the relay's own account or by root: no level's user can make such a file.
bool writtenByRelayOrRoot(const QString& path);

} // namespace LevelEntries
