#pragma once

namespace Global {

// Changes whenever the application folder is moved, so that cached locations
// (the log file) are computed again.
int layoutGeneration();

} // namespace Global
