#pragma once

#include <sys/stat.h>

// The locks the kernel holds on files, as it lists them for every process.
namespace Platform {

// Whether some process holds an flock on the file of that device and inode; false
// also when the kernel's list cannot be read.
bool hasFlock(const struct stat& file);

} // namespace Platform
