#pragma once

// The file services for code that works where others may plant a link or race it:
// exact modes instead of the umask's, and files and folders reached through
// descriptors, never by following a link. Implemented in globalfiledescriptors.cpp,
// globalsafesaving.cpp and globalfiles.cpp.

#include "folderhandle.h"

#include <QIODevice>

#include <functional>
#include <QStringList>
#include <QtGlobal>

#include <sys/stat.h>
#include <sys/types.h>

class QDir;
class QFile;
class QString;

namespace Global {

// The modes of the file defaults ("Permissions/filePermissions" and
// "Permissions/dirPermissions" once the settings have loaded).
int configuredFilePermissions();
int configuredDirPermissions();

// The modes the system gives what it writes, never taken from what it finds on disk.
// A file gets "Permissions/filePermissions" without the bits no file of the system
// carries (set-uid, set-gid, sticky, write for others), a file of the settings folder
// that without group write too: the folder's group is every user of the system.
mode_t fileMode();
mode_t settingsFileMode();
// The one of the two for a file at path.
mode_t fileModeFor(const QString& path);
// The settings folder: written only by the daemons' accounts (its owner, and root),
// read by its group; set-group-id, so that every file made in it keeps that group.
const mode_t SettingsFolderMode = S_ISGID | S_IRWXU | S_IRGRP | S_IXGRP;

// Qt's permission bits (owner, user, group, other) and the mode bits of the system.
int permissionsFromMode(uint mode);
uint modeFromPermissions(int permissions);
// Of the path itself, never of what a link there (or on the way below a folder of the
// installation, see openFolderAt) points to: -1 when it is missing.
int permissionsOf(const QString& path);

// Creates the file at path, which must not exist yet, and opens file on it for
// writing. Until its permissions are set only this user may open it: a file made
// with the umask's mode could be opened by another account in between and read
// through afterwards. file is opened on the descriptor and knows no name, so what
// goes by name takes path. Empty on success, else the system's error text.
QString openPrivateNewFile(QFile& file, const QString& path);

// A folder inside the data folder, reached by descriptor from there: no link below
// "data/" is followed. Closed, with errno set, when it cannot be reached.
Platform::FolderHandle openDataFolder(const QDir& folder);
// The folder at an absolute path. Below a folder of the installation the system names
// (the installation folder itself, its programs', settings, data, run and emergency-patch
// folders) it is reached from the deepest of them by descriptor, one name at a time:
// no link below one is followed, whoever may write there, and a "." or ".." on the way
// fails with EINVAL. A path outside the installation (a temporary folder, the system's)
// is opened by its own path.
Platform::FolderHandle openFolderAt(const QString& path);
// The folder that holds the entry at path, reached as openFolderAt reaches it, and the
// entry's own name in *name.
Platform::FolderHandle openFolderOf(const QString& path, QByteArray* name);

// The status of the entry at path itself, reached as openFolderOf reaches it: never of
// what a link there leads to. false with errno set (ENOENT: nothing there).
bool entryStatus(const QString& path, struct stat* info);
// What kind of entry a mode is, in the words of a log line ("символьная ссылка").
QString entryKind(mode_t mode);
// Who owns an entry and its mode, in the words of a log line: "владелец root, группа
// staff, права 2770" (an account or group the system does not name, by its number).
QString ownershipText(const struct stat& info);
// A group by its name; by its number where the system names none.
QString groupText(uint group);

// Opens the file at path (flags as open(2) takes them) through openFolderOf, only as a
// file of its folder's own with one link: Platform::FolderHandle::open with its default
// expectation, which says what is refused and how. -1 with errno set and *refusal, when
// given, saying why in the words of a log line.
int openRegularFile(const QString& path, int flags, mode_t mode = S_IRUSR | S_IWUSR, QString* refusal = nullptr);
int openRegularFile(const Platform::FolderHandle& folder, const QByteArray& name, int flags,
                    mode_t mode = S_IRUSR | S_IWUSR, QString* refusal = nullptr);
// The same for file, in QFile's open modes (WriteOnly creates the file as QFile does).
// Empty on success, else the error text.
QString openRegularFile(QFile& file, const QString& path, QIODevice::OpenMode mode);

// The same for the file name of a held folder.
QString openRegularFile(QFile& file, const Platform::FolderHandle& folder, const QByteArray& name, QIODevice::OpenMode mode);

// safeSaving of the file at path into folder, the held folder that holds it.
QString safeSaving(const Platform::FolderHandle& folder, const QString& path, const QByteArray& data);

// Makes the folder name in a held folder (it is at path) with the configured folder
// permissions at once, set again through its descriptor only where the umask took some;
// it keeps the set-group-id bit it gets from its parent, so that what is made in it
// keeps the tree's group whichever account makes it. Closed, with errno set, when it
// could not be made; *modeSet says whether it has its mode.
Platform::FolderHandle makeFolderAt(const Platform::FolderHandle& parent, const QByteArray& name, const QString& path,
                                    int permissions, bool* modeSet);

// How writeFileAt writes a file whole and what place it takes.
struct WholeFile
{
    enum Place {
        FreeName, // only while the name is free (EEXIST when it is taken, by a link too)
        Replace, // in the place of what stands there, by one rename
        // The same, what stood there reachable as "<name>.old" until flushFolder has made
        // the rename last (safeSaving); its failures are logged and said in Russian.
        KeepingOld,
    };
    // Where it ended: Done, or the step that failed.
    enum Step { Opening, Writing, Naming, Done };

    Place place = FreeName;
    mode_t mode = S_IRUSR | S_IWUSR; // without set-id, sticky or world-write bits
    uid_t owner = uid_t(-1); // -1: kept
    gid_t group = gid_t(-1);
    bool flush = false; // its bytes on the disk before it is named
    std::function<void()> flushFolder; // after the naming, when given
};

// The one writer of a whole file: data becomes the file at path, of the held folder
// that holds it, whole or not at all, never through a link there. It is written unnamed
// in its folder (or afresh as "<name>.new", whatever stood there removed first, where
// the file system makes none), given its bytes, owner, group and mode (and flushed, when
// asked), and named only once complete, so that neither a reader nor a process killed
// meanwhile meets a part of it. Empty on success, else the system's error text (for
// KeepingOld's naming, its Russian text); *failedAt says at which step, errno is kept.
QString writeFileAt(const Platform::FolderHandle& folder, const QString& path, const QByteArray& data, const WholeFile& how,
                    WholeFile::Step* failedAt);

// safeReplace of two entries of a held folder, never through a link at their places.
QString safeReplaceAt(const Platform::FolderHandle& folder, const QString& newName, const QString& name);

// The whole content of a file of a held folder, taken only as openRegularFile takes it
// and only when it holds at most maxSize bytes. false with errno set (ENOENT: no such
// file, EFBIG: larger) and *refusal, when given, saying why; info, when given, gets its
// status.
bool readOwnFile(const Platform::FolderHandle& folder, const QByteArray& name, qint64 maxSize, QByteArray* content,
                 struct stat* info = nullptr, QString* refusal = nullptr);

// The same for the file at path, its folder reached as openFolderAt reaches it.
bool readOwnFile(const QString& path, qint64 maxSize, QByteArray* content, QString* refusal = nullptr);

// The whole content of the file open on fd, read from where it stands, only when it
// holds at most maxSize bytes. false with errno set (EFBIG: larger).
bool readAtMost(int fd, qint64 maxSize, QByteArray* content);

// The names of the entries of one type (S_IFDIR: folders, S_IFREG: regular files; a
// link is neither) that end with suffix, in the folder dir names, reached as
// openFolderAt reaches it, in ascending order. Empty when it cannot be listed.
QStringList entryNames(const QDir& dir, mode_t type, const QString& suffix = QString());

// The words of a report for an error known only by its number: a link met where
// O_NOFOLLOW was asked (ELOOP), a file with other names (EMLINK), else the system's
// text. Platform::FolderHandle::open says itself why it refused an entry.
QString ownFileRefusal(int error);

// Makes content the bytes of the file name of a held folder, given owner, group and
// mode, flushed, in place of what stood there (writeFileAt, KeepingOld; its folder
// flushed at once). Nothing is written through an entry that was there, nor is
// anything of it kept. Empty on success, else the Russian error text.
QString replaceFileAt(const Platform::FolderHandle& folder, const QByteArray& name, const QByteArray& content, uid_t owner,
                      gid_t group, mode_t mode);

} // namespace Global
