#include "globallevels.h"

#include "globalfiles.h"
#include "globalpaths.h"

#include <QtDebug>

namespace Global {

bool checkLevelAccess(int level)
{
    return checkAccess(levelDataDir(level));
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

} // namespace Global
