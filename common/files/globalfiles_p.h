#pragma once

#include "folderhandle.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <sys/stat.h>
#include <sys/types.h>

class QFile;
class QString;

namespace Global {

// A report of the file services, through the log set by setFileLog.
void logFileEvent(const QString& source, const QString& text);
// The same under the file services' own source.
void logFileEvent(const QString& text);

// No file the system writes carries these, whoever asked for them.
const mode_t NeverGranted = S_ISUID | S_ISGID | S_ISVTX | S_IWOTH;

quint32 randomNumber();

// The names of path below the folder base (none: no folder), when it lies below it.
bool namesBelow(const QString& path, const QString& base, QList<QByteArray>* names);

// The folder of the installation the system names that path lies in, opened as
// openFolderAt opens it, its path in *folderPath and the names from it to path in
// *names. Closed, with errno set, when path lies in none (ENOENT) or it cannot be opened.
Platform::FolderHandle openNamedFolderOf(const QString& path, QString* folderPath, QList<QByteArray>* names);

// The names of the held folder's entries of one type that end with suffix, ascending.
QStringList entryNames(const Platform::FolderHandle& folder, mode_t type, const QString& suffix);

// Opens file for writing on fd, the file just made as name in the folder (-1: it could
// not be made); one that cannot be opened goes again. Empty on success, else why not.
QString openMadeFile(QFile& file, int fd, const Platform::FolderHandle& folder, const QByteArray& name);

} // namespace Global
