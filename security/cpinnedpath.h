#pragma once

#include <QString>

struct stat;

// A path held by its folder: the folder is opened once, and everything done to the
// target goes through that open folder ("/proc/self/fd/<n>/<name>"). A folder
// swapped for a link after a path was checked can then no longer redirect the work
// elsewhere: the check is made again on the folder actually held.
class CPinnedPath
{
public:
    CPinnedPath() = default;
    ~CPinnedPath();

    // Opens the folder of an absolute path; empty on success, else the system's error.
    QString pin(const QString& path);

    bool isPinned() const { return m_fd >= 0; }
    // Where the held folder really is now, without links.
    QString folder() const;
    const QString& name() const { return m_name; }
    // The target through the held folder.
    QString path() const;
    // Whether the target itself is a link.
    bool isLink() const;
    // Whether the path itself, named as it is, is a link: for checks by name, before
    // any folder is held.
    static bool isLink(const QString& path);
    // The owner, group and mode of the held folder.
    bool statFolder(struct stat* info) const;

private:
    Q_DISABLE_COPY(CPinnedPath)

    int m_fd = -1;
    QString m_name;
};
