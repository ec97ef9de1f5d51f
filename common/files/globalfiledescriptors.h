#pragma once

// The file services for code that works where others may plant a link or race it:
// exact modes instead of the umask's, and files and folders reached through
// descriptors, never by following a link. Implemented in globalfiles.cpp.

#include "folderhandle.h"

#include <QtGlobal>

#include <sys/types.h>

class QDir;
class QFile;
class QString;

namespace Global {

// The modes of the file defaults ("Permissions/filePermissions" and
// "Permissions/dirPermissions" once the settings have loaded).
int configuredFilePermissions();
int configuredDirPermissions();

// Qt's permission bits (owner, user, group, other) and the mode bits of the system.
int permissionsFromMode(uint mode);
uint modeFromPermissions(int permissions);
// Of the path itself, never of what a link there points to: -1 when it is missing.
int permissionsOf(const QString& path);
// Changes the permissions of the path itself; a link fails (errno says why). Folders
// that other accounts may write can hold a link planted in place of a file.
bool changePermissions(const QString& path, int permissions);

// Creates the file at path, which must not exist yet, and opens file on it for
// writing. Until its permissions are set only this user may open it: a file made
// with the umask's mode could be opened by another account in between and read
// through afterwards. file is opened on the descriptor and knows no name, so what
// goes by name takes path. Empty on success, else the system's error text.
QString openPrivateNewFile(QFile& file, const QString& path);

// A folder inside the data folder, reached by descriptor from there: no link below
// "data/" is followed. Closed, with errno set, when it cannot be reached.
Platform::FolderHandle openDataFolder(const QDir& folder);

// safeReplace of two entries of an open folder (AT_FDCWD: paths), never through a link
// at their places.
QString safeReplaceAt(int folder, const QString& newName, const QString& name);

// The whole content of a file of a held folder, taken only as openOwnFile takes it and
// only when it holds at most maxSize bytes. false with errno set (ENOENT: no such file,
// EFBIG: larger); info, when given, gets its status.
bool readOwnFile(const Platform::FolderHandle& folder, const QByteArray& name, qint64 maxSize, QByteArray* content,
                 struct stat* info = nullptr);

// Why openOwnFile did not take a file, in the words of a report: a link, a hard link,
// another account's file, not a regular file; else the system's text of the error.
QString ownFileRefusal(int error);

// Makes content the bytes of the file name of a held folder: a new file is made beside
// it ("<name>.new", whatever stood there removed first), given owner, group and mode,
// flushed, and renamed into place (safeReplaceAt). Nothing is written through an entry
// that was there. Empty on success, else the Russian error text.
QString replaceFileAt(const Platform::FolderHandle& folder, const QByteArray& name, const QByteArray& content, uid_t owner,
                      gid_t group, mode_t mode);

} // namespace Global
