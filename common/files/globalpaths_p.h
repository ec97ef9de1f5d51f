#pragma once

namespace Global {

// Changes whenever the application folder is moved, so that what was cached for the
// old one (the settings object, the log file's place) is made again.
int layoutGeneration();

} // namespace Global
