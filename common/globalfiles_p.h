#pragma once

namespace Global {

// "Permissions/filePermissions" and "Permissions/dirPermissions", read once per module.
int configuredFilePermissions();
int configuredDirPermissions();

} // namespace Global
