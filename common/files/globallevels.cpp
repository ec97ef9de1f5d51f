#include "globallevels.h"

#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globalpaths.h"

#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Global {
namespace {

bool mayWriteFolder(const QString& path, uint userId, const QVector<uint>& groupIds)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    if (userId == 0)
        return true;
    mode_t needed = S_IWOTH | S_IXOTH;
    if (info.st_uid == userId)
        needed = S_IWUSR | S_IXUSR;
    else if (groupIds.contains(info.st_gid))
        needed = S_IWGRP | S_IXGRP;
    return (info.st_mode & needed) == needed;
}

} // namespace

bool checkLevelAccess(int level)
{
    return checkAccess(levelDataDir(level));
}

bool mayWriteLevel(int level)
{
    if (level < 0 || level >= SecrecyLevelCount)
        return false;
    for (const QDir& folder : { levelDataDir(level), dataDir(), rootDir() }) {
        const QString path = folder.absolutePath();
        if (QFileInfo::exists(path))
            return openFolderAt(path).mayAccess(W_OK | X_OK);
    }
    return false;
}

int currentSecrecyLevel()
{
    for (int level = 0; level < SecrecyLevelCount; ++level) {
        if (checkLevelAccess(level))
            return level;
    }
    qCritical() << "Global: Error! Can not get current secrecy level.";
    return 0;
}

int writableLevels(uint userId, const QVector<uint>& groupIds)
{
    int levels = 0;
    for (int level = 0; level < SecrecyLevelCount; ++level) {
        if (mayWriteFolder(levelDataDir(level).absolutePath(), userId, groupIds))
            levels |= 1 << level;
    }
    return levels;
}

} // namespace Global
