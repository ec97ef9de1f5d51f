#pragma once

#include "folderhandle.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <sys/stat.h>
#include <sys/types.h>

// Brings the installation tree of an older release to the layout of this one, and lays
// out what is missing; root's work (ormixClient setup, the relay's install). An older
// tree let other accounts write where only root may now: the relay's account owned
// "settings/" and "data/", the settings files were 0660, and the folders below a
// level's tree lacked the set-group-id bit, each in the group of whoever made it, so
// that the relay could not read what an operator queued. Afterwards:
// - "settings/" is root's with Global::SettingsFolderMode, and each of its files is a
//   new file of root's in the folder's group with Global::settingsFileMode: a
//   descriptor another account opened for writing before writes into nothing any
//   program reads;
// - "data/" is root's and written by no other account;
// - each level's tree "data/<L>" has the set-group-id bit on every folder and the
//   level's group (that of "data/<L>") on every folder and file, and holds the folders
//   the system works in;
// - level 0's tree no longer holds the abonents' releases of the release before, which
//   nothing reads.
// A file root acts on (the IPC key, the routes it sets at boot) that another account
// could have written is never taken over: it is renamed "<name>.untrusted" (a number
// after it where that is taken) and named with what to do; the key is then made anew.
// Every other settings file taken over names the accounts that could have written it.
// Everything is reached through descriptors from the installation's folders, one name
// at a time, never through a link, and changed through its own descriptor once it is
// known to be what was listed. Left as it is, and named: a link, pipe, socket or
// device, a file with a second name, and an entry whose owner could not have made it
// there. Every line goes to the log too. One thread.
class CInstallationMend
{
public:
    CInstallationMend() = default;

    // Mends the tree of Global::rootDir(); needs root.
    void run();

    // Lines "<path>: <what>".
    // What was brought to the layout or made.
    const QStringList& changed() const { return m_changed; }
    // What was left as it is, and why.
    const QStringList& leftAlone() const { return m_leftAlone; }
    // What could not be done, and why; a settings file left as it is is one: the
    // settings would not be root's alone.
    const QStringList& failures() const { return m_failures; }

    // Far more than any settings file holds; a larger one is left as it is.
    static constexpr qint64 MaxSettingsFileSize = 64 * 1024 * 1024;
    // Far deeper than the system makes folders below a level's tree.
    static const int MaxLevelDepth = 32;

private:
    Q_DISABLE_COPY(CInstallationMend)

    struct Level
    {
        const Platform::FolderHandle* folder = nullptr; // the level's top, held while it is walked
        gid_t group = 0;
        struct stat top {};
    };

    void mendSettings();
    void mendSettingsFile(const Platform::FolderHandle& folder, const struct stat& found, const QByteArray& name,
                          const QString& path);
    void setAside(const Platform::FolderHandle& folder, const QByteArray& name, const QString& path, const QString& why);
    void mendData();
    void mendLevel(const Platform::FolderHandle& data, int level);
    void layOutLevel(const Platform::FolderHandle& top, const QString& path);
    void removeOldReleases(const Platform::FolderHandle& top, const QString& path);
    void walk(const Platform::FolderHandle& folder, const QString& path, int depth, const Level& level);
    bool mendLevelFolder(const Platform::FolderHandle& folder, const QString& path, const Level& level);
    bool mendLevelFile(const Platform::FolderHandle& folder, const QByteArray& name, const struct stat& found,
                       const QString& path, const Level& level);

    // Whether the account could have made an entry in the level's tree: root, the
    // tree's owner, the daemons' accounts of the older tree, a member of its group.
    bool mayHaveWrittenInLevel(uid_t user, const Level& level);

    void note(QStringList* lines, const QString& path, const QString& what);

    QStringList m_changed;
    QStringList m_leftAlone;
    QStringList m_failures;
    // The owners "settings/" and "data/" had: the daemons' accounts of an older tree.
    QSet<uid_t> m_daemonAccounts;
    QSet<uid_t> m_settingsWriters; // the owners of its files that could write the settings folder as found
};
