#pragma once

class QFile;
class QString;

namespace Global {

// "Permissions/filePermissions" and "Permissions/dirPermissions", read once per module.
int configuredFilePermissions();
int configuredDirPermissions();

// Creates the file at path, which must not exist yet, and opens file on it for
// writing. Until its permissions are set only this user may open it: a file made
// with the umask's mode could be opened by another account in between and read
// through afterwards. file is opened on the descriptor and knows no name, so what
// goes by name takes path. Empty on success, else the system's error text.
QString openPrivateNewFile(QFile& file, const QString& path);

} // namespace Global
