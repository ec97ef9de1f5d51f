#pragma once

#include <QVector>

namespace Global {

// Secrecy levels 0 to 3, each with a data folder of its own.
const int SecrecyLevelCount = 4;

// Whether this account may create and remove a file in the data folder of the secrecy
// level (the folder is made when missing).
bool checkLevelAccess(int level);
// Whether this process may write the data folder of the secrecy level, or, while it is
// missing, the nearest folder above it where it would be made: the kernel decides with
// the effective ids and groups, and nothing is made or written.
bool mayWriteLevel(int level);
// The first secrecy level from 0 up whose data folder this account may use; 0, with an
// error on the console, when there is none.
int currentSecrecyLevel();

// The secrecy levels whose data folder the account, with its groups (its primary group
// first), may write, as a set of bits (bit L for level L): the kernel's answer for that
// account (Platform::AccountAccess), access control lists included; root may
// write every level whose folder is there.
int writableLevels(uint userId, const QVector<uint>& groupIds);
// Whether the set of levels holds the level.
inline bool hasLevel(int levels, int level)
{
    return level >= 0 && level < SecrecyLevelCount && (levels & (1 << level)) != 0;
}
// The highest level of the set; -1 for none.
inline int highestLevel(int levels)
{
    int level = SecrecyLevelCount - 1;
    while (level >= 0 && !hasLevel(levels, level))
        --level;
    return level;
}

} // namespace Global
