#pragma once

namespace Global {

// Secrecy levels 0 to 3, each with a data folder of its own.
const int SecrecyLevelCount = 4;

// Whether this account may create and remove a file in the data folder of the secrecy
// level (the folder is made when missing).
bool checkLevelAccess(int level);
// The first secrecy level from 0 up whose data folder this account may use; 0, with an
// error on the console, when there is none.
int currentSecrecyLevel();

} // namespace Global
