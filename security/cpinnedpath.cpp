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

// Gives a folder made for a client its owner and the tree's group: nothing made on a
// client's behalf stays root's. It was made with its mode and so keeps the set-group-id
// bit its parent gives it: what the relay's account writes there keeps the tree's
// group. The mode is set again only where the umask took bits, keeping that bit (a
// unit that forbids setting it runs with a umask that takes none).
bool adopt(const Platform::FolderHandle& made, uid_t peer, gid_t group)
{
    const mode_t mode = Global::modeFromPermissions(Global::configuredDirPermissions());
    struct stat info {};
    if (!Platform::FolderHandle::setOwnerOf(made.descriptor(), peer, group) || !made.stat(&info))
        return false;
    return (info.st_mode & 0777) == mode || made.setMode(mode | (info.st_mode & S_ISGID));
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
    return walk(false, uid_t(-1));
}

Platform::FolderHandle CPinnedPath::makeFolder(uid_t peer) const
{
    return walk(true, peer);
}

Platform::FolderHandle CPinnedPath::walk(bool make, uid_t peer) const
{
    const gid_t treeGroup = group();
    Platform::FolderHandle current = m_top.walk({});
    for (int i = 0; i + 1 < m_names.size() && current.isOpen(); ++i) {
        const QByteArray& name = m_names.at(i);
        Platform::FolderHandle next = current.folder(name);
        if (!next.isOpen() && errno == ENOENT && make) {
            next = current.makeFolder(name, Global::modeFromPermissions(Global::configuredDirPermissions()));
            if (next.isOpen() && !adopt(next, peer, treeGroup)) {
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
