#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QVector>

#include <functional>

class QIODevice;

namespace Global {

// What the file services use where a caller gives nothing: the modes of the files and
// folders they make and the time limit of a write. The settings hand them over when
// they load; until then these values hold.
struct FileDefaults
{
    int filePermissions = 0x6660;
    int dirPermissions = 0x7770;
    int maxWritingTime = 5000; // milliseconds
};
void setFileDefaults(const FileDefaults& defaults);
FileDefaults fileDefaults();

// Where the file services report (source, text): the Qt message output until the log
// takes the reports over.
using FileLog = void (*)(const QString& source, const QString& text);
void setFileLog(FileLog log);

// Writes until the device has taken every byte. timeout 0 means the default time
// limit, a negative timeout means no limit.
bool writeAll(QIODevice* device, const QByteArray& data, int timeout = 0);

// Crash-safe save through "<path>.new" and "<path>.old". Empty on success, else the
// Russian error text.
QString safeSaving(const QString& path, const QByteArray& data);
QString safeReplace(const QString& newPath, const QString& path);
// Writes the file at path whole or not at all, never through a link there: written
// unnamed in its folder and named only once complete, so that neither a reader nor a
// process killed meanwhile meets a part of it. A new file takes a free name (one taken,
// by a link too, fails); replace puts it in the place of the regular file there. Where
// the file system makes no unnamed files it is written as "<path>.new" first. Empty on
// success, else the error text; *writeFailed says whether the data failed to go in (the
// Russian text), rather than the opening or the naming.
// What of it lasts a power loss once written: nothing flushed; its bytes, on the disk
// before its name (a name that lasts never leads to an empty file); or its name too,
// its folder flushed after (shared with a CFolderFlush scope of the thread).
enum FileLasting { NotFlushed, BytesFlushed, NameFlushed };
QString writeFileWhole(const QString& path, const QByteArray& data, bool replace, bool* writeFailed,
                       FileLasting lasting = NotFlushed);
// Where a safely saved record is read from: the path, or "<path>.old" when only that is
// left (logged under source).
QString savedFilePath(const QString& path, const QString& source);

// Writes all of bytes to the descriptor, again after a short or interrupted write. false
// with errno set (ENOSPC for a write that took nothing); *written says how much went.
bool writeWhole(int fd, const QByteArray& bytes, qint64* written = nullptr);

// The whole content of a file, read through one descriptor whose size is asked once
// (QFile asks three times). false when it cannot be opened or read: *error says why in
// QFile's words, and errno stays set (ENOENT: no such file).
bool readWholeFile(const QString& path, QByteArray* content, QString* error);

bool setFilePermissions(const QString& path);
// The same for a file open here, through its descriptor: no name is looked up again.
bool setFilePermissions(int descriptor, const QString& path);
bool makePath(const QDir& dir);
// Makes the folder at path, whose parent exists, with the configured folder
// permissions, set through its descriptor where the umask took some: a link put in its
// place meanwhile is never followed. A folder made, here or by makePath, keeps the
// set-group-id bit it gets from its parent, so that its files keep the tree's group.
// false with errno set, EEXIST when the name is taken.
bool makeNewFolder(const QString& path);

bool checkAccess(const QDir& dir);
// Whether this account may change the settings: only the daemons' accounts may write
// the settings folder (or, while it is missing, the folder it is made in). Asked of
// the kernel with the effective ids, as a write would be.
bool mayWriteSettings();

// Removals by path that never follow a link below "data/" (see openFolderAt): a link
// in the way is removed itself, what it leads to stays. false with errno set on a
// failure.
// The entry at path and, when it is a folder, everything below it
// (Platform::FolderHandle::removeTree); a missing entry is a success. A folder is first
// renamed aside in its parent to a free name that begins with RemovalPrefix, the rename
// flushed, and only then emptied: a removal cut short never leaves a part of the folder
// under its own name, and the next start finishes it (CQueueLoader).
const char RemovalPrefix[] = ".remove_";
bool removeTree(const QString& path);
// The entry at path, when it is not a folder; a missing entry is a success.
bool removeFile(const QString& path);
// The folder at path, only when it is empty (ENOTEMPTY) and a folder (ENOTDIR).
bool removeEmptyFolder(const QString& path);
// Renames the entry at from to to, each reached as the removals reach it; a link at
// from is renamed itself. false with errno set.
bool renameEntry(const QString& from, const QString& to);

// The numbers of the folders of dir named with eight digits, ascending.
QVector<quint32> numberedDirNumbers(const QDir& dir);
// The folder name of such a number: "00000042".
QString numberedDirName(quint32 number);
QString nextDirName(const QDir& dir);
// Takes the next free eight-digit name in parent (nextDirName) with take, which fails
// with EEXIST when another writer got the name first: then the next is tried, at most
// attempts names. *path is the last name tried; on false errno says why, EEXIST when no
// name was free.
bool takeNextName(const QDir& parent, int attempts, const std::function<bool(const QString&)>& take, QString* path);
// Moves the entry at path there so, by a rename that never replaces what stands at a
// name, both ends reached as openFolderOf and openFolderAt reach them. lasting: both
// folders are then flushed through the same descriptors, so that the move outlives a
// power loss; a failed flush is logged and the move stands.
bool renameToNextName(const QString& path, const QDir& parent, int attempts, QString* newPath, bool lasting = false);
QString nextTaskFileName(const QDir& dir);

QString filteredName(const QString& name);
QString safeFileName(const QString& text);

qint64 availableDiskSpace(const QString& path);

} // namespace Global
