#include "cpinnedpath.h"

#include "globalfiledescriptors.h"
#include "globalpaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const mode_t NewFolderMode = S_IRWXU;

// Gives a folder made for a client its owner: nothing made on a client's behalf
// stays root's. A probe folder is the level's as its parent is, with the configured
// rights, never the parent's mode (a level's user may have given it any), and keeps
// the set-group-id bit it got from its parent; it was made with its mode (see walk),
// so no bit need be set again under a unit that forbids setting that one.
bool adopt(const Platform::FolderHandle& made, const Platform::FolderHandle& parent, CPinnedPath::FolderOwner owner,
           uid_t peer, gid_t group)
{
    const mode_t mode = Global::modeFromPermissions(Global::configuredDirPermissions());
    if (owner == CPinnedPath::PeerOwned)
        return made.setOwner(peer, group, mode);
    struct stat info {};
    struct stat madeInfo {};
    if (!parent.stat(&info) || ::fchown(made.descriptor(), info.st_uid, info.st_gid) != 0 || !made.stat(&madeInfo))
        return false;
    return (madeInfo.st_mode & 0777) == mode || made.setMode(mode | (madeInfo.st_mode & S_ISGID));
}

QList<QByteArray> namesOf(const QString& path)
{
    QList<QByteArray> names;
    CPinnedPath::split(path, &names);
    return names;
}

bool startsWith(const QList<QByteArray>& names, const QList<QByteArray>& prefix)
{
    return !prefix.isEmpty() && names.size() > prefix.size() && names.mid(0, prefix.size()) == prefix;
}

} // namespace

bool CPinnedPath::holdInLevel(int level, const QList<QByteArray>& names)
{
    m_top = Global::openDataFolder(Global::levelDataDir(level));
    m_names = names;
    return isHeld();
}

bool CPinnedPath::holdIn(const QString& top, const QList<QByteArray>& names)
{
    m_top = Platform::FolderHandle::openTrusted(top);
    m_names = names;
    return isHeld();
}

gid_t CPinnedPath::group() const
{
    struct stat info {};
    return m_top.stat(&info) ? info.st_gid : gid_t(-1);
}

Platform::FolderHandle CPinnedPath::folder() const
{
    return walk(false, PeerOwned, uid_t(-1));
}

Platform::FolderHandle CPinnedPath::makeFolder(FolderOwner owner, uid_t peer) const
{
    return walk(true, owner, peer);
}

Platform::FolderHandle CPinnedPath::walk(bool make, FolderOwner owner, uid_t peer) const
{
    const gid_t treeGroup = group();
    Platform::FolderHandle current = m_top.walk({});
    for (int i = 0; i + 1 < m_names.size() && current.isOpen(); ++i) {
        const QByteArray& name = m_names.at(i);
        Platform::FolderHandle next = current.folder(name);
        if (!next.isOpen() && errno == ENOENT && make) {
            next = current.makeFolder(name, owner == LikeParent ? Global::modeFromPermissions(Global::configuredDirPermissions())
                                                                : NewFolderMode);
            if (next.isOpen() && !adopt(next, current, owner, peer, treeGroup)) {
                const int error = errno;
                current.removeTree(name);
                errno = error;
                return Platform::FolderHandle();
            }
            if (!next.isOpen() && errno == EEXIST)
                next = current.folder(name);
        }
        struct stat info {};
        if (!next.isOpen() && errno == ENOTDIR && current.stat(name, &info) && S_ISLNK(info.st_mode))
            errno = ELOOP;
        current = std::move(next);
    }
    return current;
}

bool CPinnedPath::split(const QString& path, QList<QByteArray>* names)
{
    const QByteArray bytes = QFile::encodeName(path);
    if (!bytes.startsWith('/'))
        return false;
    names->clear();
    for (const QByteArray& name : bytes.split('/')) {
        if (name.isEmpty())
            continue;
        if (!Platform::isPlainName(name))
            return false;
        names->append(name);
    }
    return true;
}

bool CPinnedPath::below(const QList<QByteArray>& names, const QString& folder, QList<QByteArray>* rest)
{
    for (const QString& form : { QDir::cleanPath(QFileInfo(folder).absoluteFilePath()), QFileInfo(folder).canonicalFilePath() }) {
        const QList<QByteArray> prefix = namesOf(form);
        if (startsWith(names, prefix)) {
            *rest = names.mid(prefix.size());
            return true;
        }
    }
    return false;
}
