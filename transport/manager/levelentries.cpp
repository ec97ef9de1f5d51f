/*
 * Lists a level folder's entries through one open descriptor, sorted by name, and checks who owns
 * a path. A folder that cannot be read yields an empty list, and only errors other than a missing
 * folder are logged.
 */
#include "levelentries.h"

#include "global.h"
#include "globalfiledescriptors.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace {

const QString Source = QStringLiteral("CConnectionManager");

} // namespace

namespace LevelEntries {

QList<QByteArray> listNames(const Platform::FolderHandle& folder, const QDir& dir)
{
    QList<QByteArray> names;
    if (!folder.isOpen() || !folder.entries(&names)) {
        // ENOENT means the folder is simply not there, which is an ordinary empty result; any
        // other errno is logged.
        if (errno != ENOENT)
            Global::debug(Source, QStringLiteral("Не удалось прочитать каталог %1. %2").arg(dir.absolutePath(), Global::ownFileRefusal(errno)), 0);
        return {};
    }
    // Sorting by byte value gives a fixed order, whatever order the folder returns its names in.
    std::sort(names.begin(), names.end());
    return names;
}

QList<Entry> listFolder(const QDir& dir)
{
    const Platform::FolderHandle folder = Global::openFolderAt(dir.absolutePath());
    QList<Entry> entries;
    for (const QByteArray& name : listNames(folder, dir)) {
        Entry entry { QFile::decodeName(name), {} };
        // An entry whose status cannot be read is left out of the list.
        if (folder.stat(name, &entry.info))
            entries.append(entry);
    }
    return entries;
}

bool writtenByRelayOrRoot(const QString& path)
{
    struct stat info {};
    // The effective uid is the relay's own account, and uid 0 is root.
    return Global::entryStatus(path, &info) && (info.st_uid == ::geteuid() || info.st_uid == 0);
}

} // namespace LevelEntries
