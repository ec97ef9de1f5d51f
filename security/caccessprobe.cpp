#include "caccessprobe.h"

#include "cpinnedpath.h"
#include "globalpaths.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString ReadProbe = QStringLiteral("textRead.txt");
const QString WriteProbe = QStringLiteral("textWrite.txt");
const QByteArray ReadProbeContents = QByteArrayLiteral("text");

// The folders the utility probes, relative to "data/": for every level the level
// folder, "log", the task folders and the message folders but "transit".
QStringList probeFolders()
{
    const QDir data = Global::dataDir();
    QStringList folders;
    for (int level = 0; level <= 3; ++level) {
        for (const QDir& folder : { Global::levelDataDir(level), Global::logDir(level), Global::tasksDir(level),
                                    Global::tasksToInterfaceDir(level), Global::tasksToTransportDir(level),
                                    Global::messagesDir(level), Global::draftMessagesDir(level),
                                    Global::incompleteMessagesDir(level), Global::outputMessagesDir(level),
                                    Global::inputMessagesDir(level) })
            folders.append(QDir::cleanPath(data.relativeFilePath(folder.absolutePath())));
    }
    return folders;
}

// The real "data/" folder, links resolved: the installation itself may lie behind one.
QString realDataFolder()
{
    return QFileInfo(Global::dataDir().absolutePath()).canonicalFilePath();
}

// Where the probe folder of a path must really lie, or empty when the path names no
// probe file of these names: absolute, without "." or "..", in one of the probe
// folders named from "data/" as it is named or as it really is.
QString realProbeFolder(const QString& path, const QStringList& names)
{
    if (!path.startsWith(QLatin1Char('/')))
        return QString();
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() < 2 || parts.contains(QStringLiteral("..")) || parts.contains(QStringLiteral("."))
        || !names.contains(parts.last()))
        return QString();
    const QString folder = QLatin1Char('/') + parts.mid(0, parts.size() - 1).join(QLatin1Char('/'));
    const QString realData = realDataFolder();
    if (realData.isEmpty())
        return QString();
    for (const QString& data : { QDir::cleanPath(Global::dataDir().absolutePath()), realData }) {
        if (folder.startsWith(data + QLatin1Char('/')) && probeFolders().contains(folder.mid(data.size() + 1)))
            return realData + folder.mid(data.size());
    }
    return QString();
}

// The folder, named as it is, must be where it really is: no link on the way.
bool allows(const QString& path, const QStringList& names)
{
    const QString real = realProbeFolder(path, names);
    return !real.isEmpty() && QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath() == real && !CPinnedPath::isLink(path);
}

} // namespace

bool CAccessProbe::isWrite(const QString& path, const QByteArray& contents)
{
    return contents == ReadProbeContents && allows(path, { ReadProbe });
}

bool CAccessProbe::isRemoval(const QString& path)
{
    return allows(path, { ReadProbe, WriteProbe });
}

bool CAccessProbe::isHeld(const CPinnedPath& pinned, const QString& path)
{
    const QString real = realProbeFolder(path, { ReadProbe, WriteProbe });
    return !real.isEmpty() && pinned.isPinned() && pinned.folder() == real && !pinned.isLink();
}

bool CAccessProbe::takeFolderRights(int fileDescriptor, const CPinnedPath& pinned)
{
    struct stat folder;
    if (!pinned.statFolder(&folder))
        return false;
    return ::fchown(fileDescriptor, folder.st_uid, folder.st_gid) == 0
        && ::fchmod(fileDescriptor, folder.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) == 0;
}
