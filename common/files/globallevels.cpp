/*
 * Answers which secrecy levels' data folders an account may use. checkLevelAccess probes by making
 * and removing a file. mayWriteLevel and writableLevels only ask the kernel.
 */
#include "globallevels.h"

#include "accountaccess.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globalpaths.h"

#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <unistd.h>

namespace Global {

bool checkLevelAccess(int level)
{
    return checkAccess(levelDataDir(level));
}

bool mayWriteLevel(int level)
{
    // An out-of-range level is never writable.
    if (level < 0 || level >= SecrecyLevelCount)
        return false;
    // Only the nearest existing folder of level, data and root decides.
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
        // For example, levels 0 and 2 writable give 0b101, which is 5.
        const Platform::FolderHandle folder = openFolderAt(levelDataDir(level).absolutePath());
        if (folder.isOpen() && Platform::AccountAccess::permits(folder, userId, groupIds, W_OK | X_OK))
            levels |= 1 << level;
    }
    return levels;
}

} // namespace Global
