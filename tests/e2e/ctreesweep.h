#pragma once

#include "cpopulatedtree.h"
#include "cswapthread.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <functional>
#include <memory>

#include <sys/stat.h>

// What a sweep of a level's tree plants in place of its entries, and what it checks
// after: a canary folder of root's and another account's file, both outside every tree,
// which nothing may change, and the files of root's, which must have no set-id or
// world-write bit. It keeps the tree a normal run populated for all the runs of a test.
class CTreeSweep
{
public:
    // Owns the file the hard links lead to: no account of the tree's.
    static const uid_t VictimUser = 4279;

    // What a sweep plants in place of each entry, as a test's rows name it.
    static const QStringList& variants();
    // Whether planting the variant in place of folders tells anything the others do not:
    // in a folder's place a dangling link is met as a link is, and a hard link as a
    // set-id file is (a file where a folder was).
    static bool replacesFolders(const QString& variant);

    // The tree populate left, made on the first call and put back as it was at every
    // call; null when that failed, with what failed in *error.
    CPopulatedTree* restoredTree(QString* error);

    // Makes the canary afresh: a folder of root's, mode 0700, holding "secret.txt",
    // "inner/keep" and "reception/transmit.info"; and beside it "victim/victim.txt" of
    // VictimUser's, which every account may link to (mode 0666). Empty on success.
    QString makeCanary() const;
    QString canary() const { return m_outside.filePath(QStringLiteral("canary")); }
    // The folder of the canary and the victim, for the checks.
    QString outside() const { return m_outside.path(); }
    // The shell commands that put the variant in place of each entry (absolute paths):
    // a link (to the canary's "inner" for a folder, "secret.txt" for a file), a link to
    // a name the canary's "inner" lacks, a pipe, a set-id file (of the user who runs
    // them, mode 6777), a hard link to the victim; for a swap, a link beside each entry
    // (its name and ".flip", to where a link leads), which race() swaps in and out.
    QString plantingScript(const QString& variant, const QStringList& entries) const;
    // For a swap, a thread of the account's that exchanges each entry with the link
    // beside it, in turn, until it goes: each call of the programs may meet either.
    // Null for the other variants.
    static std::unique_ptr<CSwapThread> race(const QString& variant, const QStringList& entries, uid_t user,
                                             const QVector<uint>& groups);

    // The entries below the level folder, relative to it and each folder before what it
    // holds, grouped as a sweep replaces them at once, by absolute path: 0 every file,
    // n the folders n levels down.
    static QMap<int, QStringList> groups(const QString& level, const QStringList& entries);

    // What the relay's account may replace in a tree an older release laid out (it owns
    // settings/ and data/), by absolute path, grouped as a sweep replaces them at once.
    struct Group
    {
        // What a program may still do there: serve as ever; refuse a level's user, or
        // not start, for want of the level's folder; not be reached, its ports unknown.
        enum Reach { Served, LevelsGone, Unreachable };

        QString name;
        QStringList entries;
        Reach reach;
    };
    static QList<Group> relaysGroups(const QString& root);
    // Lays the tree at root out as an older release did and lets the relay's account put
    // the variant in place of the entries. Empty on success.
    QString plantAsTheRelay(const QString& root, const QString& variant, const QStringList& entries) const;

    // Empty when outside() is as its snapshot was and no file of root's in the tree or
    // outside has a set-id or world-write bit; else what is amiss.
    QString harm(const QStringList& outsideBefore, const QString& tree) const;

    // Every entry below the folder with its owner, mode and, for a file, its content's hash.
    static QStringList snapshot(const QString& folder);
    // Files of root's below the folder with a set-id or world-write bit.
    static QStringList rootFilesWithDangerousBits(const QString& folder);

private:
    static struct stat statusOf(const QString& path);
    static void walk(const QString& folder, const std::function<void(const QString&, const struct stat&)>& visit);

    QTemporaryDir m_outside;
    std::unique_ptr<CPopulatedTree> m_tree;
};
