#pragma once

#include "folderhandle.h"

#include <QByteArray>
#include <QList>
#include <QString>

// A path a client named, held from the top of the tree it lies in: the top is opened
// once by the installation's own name for it, and every name below is taken from
// there by descriptor (Platform::FolderHandle), so that no link on the way, and no
// folder swapped for one meanwhile, leads the work out of that tree. Lives in the
// connection's thread for one request.
class CPinnedPath
{
public:
    CPinnedPath() = default;

    // Holds names (at least one) below the data tree of a secrecy level.
    bool holdInLevel(int level, const QList<QByteArray>& names);
    // Holds names below a folder of the installation, by its own path.
    bool holdIn(const QString& top, const QList<QByteArray>& names);

    bool isHeld() const { return m_top.isOpen() && !m_names.isEmpty(); }
    // The target's own name, in the folder that holds it.
    const QByteArray& name() const { return m_names.last(); }
    // The group of the tree's top.
    gid_t group() const;

    // The folder that holds the target, when it is there; errno tells why not:
    // ENOENT for a missing folder, ELOOP for a link on the way.
    Platform::FolderHandle folder() const;
    // The same, making the missing folders on the way for the peer (its user, the group
    // of the tree, the configured rights and the set-group-id bit the tree gives), as the
    // thread acts for it.
    Platform::FolderHandle makeFolder(uid_t peer) const;

    // The names of an absolute path in bytes, as the kernel would take them; false
    // when it is not absolute or a name is not plain (NUL, a control character, "."
    // or ".."). Empty names of repeated slashes are dropped.
    static bool split(const QString& path, QList<QByteArray>* names);
    // Whether names lie below the folder, named as it is or as it really is; what
    // follows it goes to rest.
    static bool below(const QList<QByteArray>& names, const QString& folder, QList<QByteArray>* rest);

private:
    Q_DISABLE_COPY(CPinnedPath)

    Platform::FolderHandle walk(bool make, uid_t peer) const;

    Platform::FolderHandle m_top;
    QList<QByteArray> m_names;
};
