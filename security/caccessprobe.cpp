/*
 * Decides whether a client's path names one of the access-check probe files and, when it does,
 * pins that path from the level's tree. It also gives a written probe its folder's owner and read
 * bits. hold splits the path and requires it to lie below the data folder. It then reads the first
 * name below as the level digit 0 to 3 and the middle names as a probe folder, and only after that
 * has CPinnedPath hold the rest within that level.
 */
#include "caccessprobe.h"

#include "cpinnedpath.h"
#include "folderhandle.h"
#include "globalpaths.h"

#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray ReadProbe = QByteArrayLiteral("textRead.txt");
const QByteArray WriteProbe = QByteArrayLiteral("textWrite.txt");
const QByteArray ReadProbeContents = QByteArrayLiteral("text");

// The folders the utility probes, relative to the level's tree: the tree itself,
// "log", the task folders and the message folders but "transit".
QStringList probeFolders()
{
    // The folders are taken for level 0 and kept as paths relative to that level's tree, so one
    // set serves every level, for example "log".
    const QDir level = Global::levelDataDir(0);
    QStringList folders;
    for (const QDir& folder : { Global::logDir(0), Global::tasksDir(0), Global::tasksToInterfaceDir(0),
                                Global::tasksToTransportDir(0), Global::messagesDir(0), Global::draftMessagesDir(0),
                                Global::incompleteMessagesDir(0), Global::outputMessagesDir(0),
                                Global::inputMessagesDir(0) })
        folders.append(QDir::cleanPath(level.relativeFilePath(folder.absolutePath())));
    return folders;
}

// <data>/<level>/<probe folder>/<name>, held from the level's tree.
bool hold(const QString& path, const QList<QByteArray>& probeNames, CPinnedPath* pinned)
{
    QList<QByteArray> names;
    QList<QByteArray> rest;
    if (!CPinnedPath::split(path, &names) || !CPinnedPath::below(names, Global::dataDir().absolutePath(), &rest)
        || rest.size() < 2 || !probeNames.contains(rest.last()))
        return false;
    const QByteArray level = rest.takeFirst();
    if (level.size() != 1 || level.at(0) < '0' || level.at(0) > '3')
        return false;
    const QList<QByteArray> folder = rest.mid(0, rest.size() - 1);
    // No middle names means the probe lies directly in the level's tree.
    if (!folder.isEmpty() && !probeFolders().contains(QString::fromUtf8(folder.join('/'))))
        return false;
    // After takeFirst, rest holds only the path within the level, here {log, textRead.txt}.
    return pinned->holdInLevel(level.at(0) - '0', rest);
}

} // namespace

bool CAccessProbe::holdWrite(const QString& path, const QByteArray& contents, CPinnedPath* pinned)
{
    // Only textRead.txt holding exactly "text" may be written; removal also admits textWrite.txt.
    return contents == ReadProbeContents && hold(path, { ReadProbe }, pinned);
}

bool CAccessProbe::holdRemoval(const QString& path, CPinnedPath* pinned)
{
    return hold(path, { ReadProbe, WriteProbe }, pinned);
}

bool CAccessProbe::takeFolderRights(int fileDescriptor, const Platform::FolderHandle& folder)
{
    struct stat info;
    if (!folder.stat(&info))
        return false;
    // Only the read bits are kept: a folder with mode 0775 gives a file mode of 0444, so no one
    // may write it.
    return Platform::FolderHandle::setOwnerOf(fileDescriptor, info.st_uid, info.st_gid)
        && Platform::FolderHandle::setModeOf(fileDescriptor, info.st_mode & (S_IRUSR | S_IRGRP | S_IROTH));
}
