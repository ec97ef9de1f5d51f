#pragma once

#include "folderhandle.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <sys/stat.h>

// A file of the settings folder, read and written only through the folder's
// descriptor: it is read only as a file of that folder's own (see
// Platform::FolderHandle::open) of at most MaxSize bytes, and written as a new
// file renamed into its place, never through what stands there, with the settings
// file mode (Global::settingsFileMode) whatever that had. One thread at a time.
class CSettingsFile
{
public:
    // Far more than any settings file of the system holds.
    static constexpr qint64 MaxSize = 1024 * 1024;

    // The file at path; its folder is the installation's own and is opened by that path.
    explicit CSettingsFile(const QString& path);

    QString path() const { return m_path; }

    // What stands at the file's name now, to tell a change: equal while nothing there changed.
    struct State
    {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        qint64 modified = 0; // nanoseconds

        bool operator==(const State& other) const;
        bool operator!=(const State& other) const { return !(*this == other); }
    };
    State state();

    // The file's bytes, empty when it is missing. Empty on success, else why it is not
    // taken (a link, a hard link, another account's file, too big; for a file this
    // account may not reach, the group it lacks); *denied then says whether it was that.
    QString read(QByteArray* content, bool* denied = nullptr);
    // Changes the file in one step against every other process of the system that
    // changes a file of the folder, as QSettings' lock file did: they all take the
    // folder's lock (CFolderLock: given up after a while, so a holder that never lets go
    // delays the work and no more). It reads the file, change makes the new bytes from the
    // present ones (false: leave the file as it is), and they are written; the file
    // belongs to this process's account and the folder's group; a missing folder is
    // made with Global::SettingsFolderMode. Empty on success, else the error text. change must not
    // log: a log line may change the settings too.
    QString update(const std::function<bool(QByteArray* content)>& change);

    // Why this account may not read the entry of the settings folder with that status,
    // and how root gives it the group: empty when the entry's group is not what keeps it
    // out. The folder names the settings folder in the words.
    static QString groupRefusal(const struct stat& info, const QString& folder);

private:
    bool openFolder();
    // Why this account may not read the file: the group of the folder, or else of the
    // file, that would let it and that it lacks.
    QString accessRefusal() const;
    bool makeFolder();
    QString write(const QByteArray& content);

    QString m_path;
    QString m_folderPath;
    QByteArray m_name;
    Platform::FolderHandle m_folder;
};
