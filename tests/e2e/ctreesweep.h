#pragma once

#include "cpopulatedtree.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <sys/stat.h>

// What a sweep of a level's tree plants in place of its entries, and what it checks
// after: a canary folder of root's outside every tree, which nothing may change, and
// the files of root's, which must have no set-id or world-write bit. It keeps the tree a
// normal run populated for all the runs of a test.
class CTreeSweep
{
public:
    // What a sweep plants in place of each entry, as a test's rows name it.
    static const QStringList& variants();

    // The tree populate left, made on the first call and put back as it was at every
    // call; null when that failed, with what failed in *error.
    CPopulatedTree* restoredTree(QString* error);

    // Makes the canary afresh: a folder of root's, mode 0700, holding "secret.txt",
    // "inner/keep" and "reception/transmit.info". Empty on success.
    QString makeCanary() const;
    QString canary() const { return m_outside.filePath(QStringLiteral("canary")); }
    // The shell commands that put the variant in place of each entry (absolute paths):
    // a link (to the canary's "inner" for a folder, "secret.txt" for a file), a pipe or
    // a set-id file (of the user who runs them, mode 6777).
    QString plantingScript(const QString& variant, const QStringList& entries) const;

    // The entries below the level folder, relative to it and each folder before what it
    // holds, grouped as a sweep replaces them at once, by absolute path: 0 every file,
    // n the folders n levels down.
    static QMap<int, QStringList> groups(const QString& level, const QStringList& entries);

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
