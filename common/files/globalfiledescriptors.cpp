#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globalfiles_p.h"

#include "globalpaths.h"
#include "globalpaths_p.h"
#include "useraccount.h"

#include <QFile>
#include <QMutex>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace Global {
namespace {

// A whole-file read never takes more than QByteArray can hold.
const qint64 MaxReadSize = (1 << 30) - 1;

QString absolute(const QString& path)
{
    return QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path);
}

// open(2)'s flags for QFile's open mode: WriteOnly alone truncates, as QFile has it.
int openFlags(QIODevice::OpenMode mode)
{
    int flags = O_RDONLY;
    if ((mode & QIODevice::ReadWrite) == QIODevice::ReadWrite)
        flags = O_RDWR | O_CREAT;
    else if (mode & QIODevice::WriteOnly)
        flags = O_WRONLY | O_CREAT;
    if (mode & QIODevice::Append)
        flags |= O_APPEND;
    const bool keeps = mode & (QIODevice::ReadOnly | QIODevice::Append | QIODevice::NewOnly);
    if ((mode & QIODevice::Truncate) || ((mode & QIODevice::WriteOnly) && !keeps))
        flags |= O_TRUNC;
    if (mode & QIODevice::NewOnly)
        flags |= O_CREAT | O_EXCL;
    if (mode & QIODevice::ExistingOnly)
        flags &= ~O_CREAT;
    return flags;
}

// A whole-file read refused a folder as QFile does; errno is kept.
bool readFailure(QString* error)
{
    if (errno == EISDIR)
        *error = QStringLiteral("file to open is a directory");
    return false;
}

} // namespace

bool namesBelow(const QString& path, const QString& base, QList<QByteArray>* names)
{
    if (base.isEmpty() || !path.startsWith(base + QLatin1Char('/')))
        return false;
    for (const QByteArray& name : QFile::encodeName(path.mid(base.size() + 1)).split('/')) {
        if (!name.isEmpty())
            names->append(name);
    }
    return true;
}

QStringList entryNames(const Platform::FolderHandle& folder, mode_t type, const QString& suffix)
{
    QStringList names;
    folder.forEachEntry([&](const char* name, mode_t found) {
        const QString text = QFile::decodeName(name);
        if (found == type && text.endsWith(suffix))
            names.append(text);
    });
    std::sort(names.begin(), names.end());
    return names;
}

// Exclusive creation never follows a link planted in its place. A stale "<path>.new"
// (or such a link) is removed only when it stands in the way: a save rarely finds one.
QString openMadeFile(QFile& file, int fd, const Platform::FolderHandle& folder, const QByteArray& name)
{
    if (fd < 0)
        return qt_error_string(errno);
    if (file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
        return QString();
    ::close(fd);
    folder.remove(name);
    return file.errorString();
}

namespace {

// The folders of the installation the system names: the installation folder, and the
// programs', settings, data, run and emergency-patch folders in it. Each is opened by
// its path, links followed: the installation may lie behind one, and only root or the
// installation's owner writes where they are named. Everything below one is reached
// from it by descriptor, one name at a time, never through a link, whoever writes
// there: a level's tree, a daemon's folder in "run/" and whatever is made later need
// no rule of their own. Where another account may write the installation folder, the
// folders in it are reached from it the same way. That is asked at each use of the
// installation folder held since the first: its owner or mode may change meanwhile.
// Any thread.
class _CNamedRoots
{
public:
    enum Root { Installation, Programs, Settings, Data, Run, EmergencyPatch };

    // The folder at an absolute path: reached from the named folder it lies in (spelled
    // as the getters spell it, or with every link resolved), else by its own path.
    Platform::FolderHandle openFolder(const QString& path);
    // The named folder itself.
    Platform::FolderHandle openRoot(Root root) { return openRoot(layout(), root); }
    // The named folder path lies in, with its path as the getters spell it in *rootPath
    // and the names from it to path in *names; closed with ENOENT when it lies in none.
    Platform::FolderHandle openRootOf(const QString& path, QString* rootPath, QList<QByteArray>* names);

private:
    struct Layout
    {
        QStringList paths;    // by Root
        QStringList resolved; // the same with links resolved; empty where not yet
        std::shared_ptr<const Platform::FolderHandle> installation; // held once opened
    };

    Layout layout();
    int find(const QString& path, Layout* roots, QList<QByteArray>* names);
    Platform::FolderHandle openRoot(const Layout& layout, int root);
    std::shared_ptr<const Platform::FolderHandle> installation(Layout layout);
    void keep(const Layout& layout);

    QMutex m_mutex;
    int m_generation = -1;
    Layout m_layout;
};

// The root of roots whose spelling path lies at or below, the longest; -1 when none.
int rootOf(const QStringList& roots, const QString& path, QList<QByteArray>* names)
{
    int found = -1;
    for (int root = 0; root < roots.size(); ++root) {
        const QString& spelling = roots.at(root);
        if (spelling.isEmpty() || (found >= 0 && spelling.size() <= roots.at(found).size()))
            continue;
        if (path.startsWith(spelling) && (path.size() == spelling.size() || path.at(spelling.size()) == QLatin1Char('/')))
            found = root;
    }
    if (found >= 0)
        namesBelow(path, roots.at(found), names);
    return found;
}

_CNamedRoots::Layout _CNamedRoots::layout()
{
    QMutexLocker lock(&m_mutex);
    const int generation = layoutGeneration();
    if (generation != m_generation) {
        m_generation = generation;
        m_layout = Layout();
        for (const QDir& root : { rootDir(), applicationDir(), settingsDir(), dataDir(), runDir(), emergencyPatchDir() }) {
            m_layout.paths.append(root.absolutePath());
            m_layout.resolved.append(QString());
        }
    }
    return m_layout;
}

// What was learnt of the layout, unless it changed meanwhile.
void _CNamedRoots::keep(const Layout& layout)
{
    QMutexLocker lock(&m_mutex);
    if (m_layout.paths != layout.paths)
        return;
    for (int root = 0; root < layout.resolved.size(); ++root) {
        if (!layout.resolved.at(root).isEmpty())
            m_layout.resolved[root] = layout.resolved.at(root);
    }
    if (layout.installation && !m_layout.installation)
        m_layout.installation = layout.installation;
}

int _CNamedRoots::find(const QString& path, Layout* roots, QList<QByteArray>* names)
{
    *roots = layout();
    const int root = rootOf(roots->paths, path, names);
    if (root >= 0 || !roots->resolved.contains(QString()))
        return root >= 0 ? root : rootOf(roots->resolved, path, names);
    for (int named = 0; named < roots->paths.size(); ++named) {
        if (roots->resolved.at(named).isEmpty())
            roots->resolved[named] = QDir(roots->paths.at(named)).canonicalPath();
    }
    keep(*roots);
    return rootOf(roots->resolved, path, names);
}

Platform::FolderHandle _CNamedRoots::openFolder(const QString& path)
{
    Layout roots;
    QList<QByteArray> names;
    const int root = find(path, &roots, &names);
    if (root < 0)
        return Platform::FolderHandle::openTrusted(path);
    Platform::FolderHandle top = openRoot(roots, root);
    return names.isEmpty() ? std::move(top) : top.walk(names);
}

Platform::FolderHandle _CNamedRoots::openRootOf(const QString& path, QString* rootPath, QList<QByteArray>* names)
{
    Layout roots;
    const int root = find(path, &roots, names);
    if (root < 0) {
        errno = ENOENT;
        return Platform::FolderHandle();
    }
    *rootPath = roots.paths.at(root);
    return openRoot(roots, root);
}

// One look at the held installation folder a use: the folders in it are opened by their
// paths only while no other account may write it.
Platform::FolderHandle _CNamedRoots::openRoot(const Layout& layout, int root)
{
    const QString& path = layout.paths.at(root);
    if (root == Installation)
        return Platform::FolderHandle::openTrusted(path);
    const std::shared_ptr<const Platform::FolderHandle> held = installation(layout);
    struct stat info {};
    if (held->stat(&info) && !Platform::othersMayWrite(info))
        return Platform::FolderHandle::openTrusted(path);
    return held->folder(QFile::encodeName(QDir(path).dirName()));
}

std::shared_ptr<const Platform::FolderHandle> _CNamedRoots::installation(Layout layout)
{
    if (!layout.installation) {
        auto opened = std::make_shared<Platform::FolderHandle>(Platform::FolderHandle::openTrusted(layout.paths.at(Installation)));
        if (!opened->isOpen())
            return opened;
        layout.installation = std::move(opened);
        keep(layout);
    }
    return layout.installation;
}

_CNamedRoots& namedRoots()
{
    static _CNamedRoots roots;
    return roots;
}

} // namespace

Platform::FolderHandle openDataFolder(const QDir& folder)
{
    const QString relative = dataDir().relativeFilePath(folder.absolutePath());
    return namedRoots().openRoot(_CNamedRoots::Data).walk(QFile::encodeName(relative).split('/'));
}

Platform::FolderHandle openFolderAt(const QString& path)
{
    return namedRoots().openFolder(absolute(path));
}

Platform::FolderHandle openNamedFolderOf(const QString& path, QString* folderPath, QList<QByteArray>* names)
{
    return namedRoots().openRootOf(absolute(path), folderPath, names);
}

Platform::FolderHandle openFolderOf(const QString& path, QByteArray* name)
{
    QString entry = absolute(path);
    while (entry.size() > 1 && entry.endsWith(QLatin1Char('/')))
        entry.chop(1);
    const int slash = entry.lastIndexOf(QLatin1Char('/'));
    *name = QFile::encodeName(entry.mid(slash + 1));
    return openFolderAt(slash <= 0 ? QStringLiteral("/") : entry.left(slash));
}

bool entryStatus(const QString& path, struct stat* info)
{
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    return folder.isOpen() && folder.stat(name, info);
}

QString entryKind(mode_t mode)
{
    if (S_ISREG(mode))
        return QStringLiteral("обычный файл");
    if (S_ISDIR(mode))
        return QStringLiteral("каталог");
    if (S_ISLNK(mode))
        return QStringLiteral("символьная ссылка");
    if (S_ISFIFO(mode))
        return QStringLiteral("именованный канал");
    if (S_ISSOCK(mode))
        return QStringLiteral("сокет");
    return QStringLiteral("устройство");
}

QString ownershipText(const struct stat& info)
{
    const QString owner = Platform::accountName(info.st_uid);
    return QStringLiteral("владелец %1, группа %2, права %3")
        .arg(owner.isEmpty() ? QString::number(info.st_uid) : owner, groupText(info.st_gid),
             QStringLiteral("%1").arg(info.st_mode & 07777, 4, 8, QLatin1Char('0')));
}

QString groupText(uint group)
{
    const QString name = Platform::groupName(group);
    return name.isEmpty() ? QString::number(group) : name;
}

int openRegularFile(const QString& path, int flags, mode_t mode, QString* refusal)
{
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    if (folder.isOpen())
        return openRegularFile(folder, name, flags, mode, refusal);
    if (refusal)
        *refusal = qt_error_string(errno);
    return -1;
}

int openRegularFile(const Platform::FolderHandle& folder, const QByteArray& name, int flags, mode_t mode, QString* refusal)
{
    return folder.open(name, flags, Platform::FolderHandle::Expected(), refusal, nullptr, mode);
}

QString openRegularFile(QFile& file, const QString& path, QIODevice::OpenMode mode)
{
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    if (!folder.isOpen())
        return qt_error_string(errno);
    return openRegularFile(file, folder, name, mode);
}

QString openRegularFile(QFile& file, const Platform::FolderHandle& folder, const QByteArray& name, QIODevice::OpenMode mode)
{
    QString refusal;
    const int fd = openRegularFile(folder, name, openFlags(mode), S_IRUSR | S_IWUSR, &refusal);
    if (fd < 0)
        return refusal;
    if (file.open(fd, mode, QFileDevice::AutoCloseHandle))
        return QString();
    ::close(fd);
    return file.errorString();
}

QString openPrivateNewFile(QFile& file, const QString& path)
{
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    return openMadeFile(file, folder.isOpen() ? folder.createFile(name, S_IRUSR | S_IWUSR) : -1, folder, name);
}

bool readOwnFile(const Platform::FolderHandle& folder, const QByteArray& name, qint64 maxSize, QByteArray* content,
                 struct stat* info, QString* refusal)
{
    struct stat file {};
    const int fd = folder.open(name, O_RDONLY, Platform::FolderHandle::Expected(), refusal, &file);
    if (fd < 0)
        return false;
    const bool done = readAtMost(fd, maxSize, content);
    const int error = errno;
    ::close(fd);
    if (!done && refusal)
        *refusal = qt_error_string(error);
    errno = error;
    if (done && info)
        *info = file;
    return done;
}

bool readOwnFile(const QString& path, qint64 maxSize, QByteArray* content, QString* refusal)
{
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    if (folder.isOpen())
        return readOwnFile(folder, name, maxSize, content, nullptr, refusal);
    if (refusal)
        *refusal = qt_error_string(errno);
    return false;
}

// A file that grows while it is read is cut one byte past the bound and refused.
bool readAtMost(int fd, qint64 maxSize, QByteArray* content)
{
    struct stat file {};
    if (::fstat(fd, &file) != 0)
        return false;
    QByteArray bytes(int(qMin<qint64>(file.st_size, maxSize)) + 1, Qt::Uninitialized);
    int size = 0;
    int error = file.st_size > maxSize ? EFBIG : 0;
    while (error == 0) {
        if (size == bytes.size()) {
            if (size > maxSize) {
                error = EFBIG;
                break;
            }
            bytes.resize(int(qMin<qint64>(maxSize + 1, qint64(size) * 2)));
        }
        const ssize_t got = ::read(fd, bytes.data() + size, size_t(bytes.size() - size));
        if (got == 0)
            break;
        if (got > 0)
            size += int(got);
        else if (errno != EINTR)
            error = errno;
    }
    if (error != 0) {
        errno = error;
        return false;
    }
    bytes.resize(size);
    *content = bytes;
    return true;
}

QString ownFileRefusal(int error)
{
    switch (error) {
    case ELOOP:
        return QStringLiteral("на его месте символьная ссылка");
    case EMLINK:
        return QStringLiteral("у файла есть другие имена (жесткие ссылки)");
    default:
        return qt_error_string(error);
    }
}

bool writeWhole(int fd, const QByteArray& bytes, qint64* written)
{
    qint64 done = 0;
    bool whole = true;
    while (whole && done < bytes.size()) {
        const ssize_t got = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
            errno = ENOSPC;
        whole = got > 0;
        done += whole ? got : 0;
    }
    if (written)
        *written = done;
    return whole;
}

bool readWholeFile(const QString& path, QByteArray* content, QString* error)
{
    const int fd = openRegularFile(path, O_RDONLY, S_IRUSR | S_IWUSR, error);
    if (fd < 0)
        return readFailure(error);
    const bool done = readAtMost(fd, MaxReadSize, content);
    const int failure = errno;
    ::close(fd);
    if (!done)
        *error = qt_error_string(failure);
    errno = failure;
    return done;
}

bool removeTree(const QString& path)
{
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    if (!folder.isOpen())
        return errno == ENOENT;
    struct stat info {};
    if (!folder.stat(name, &info))
        return errno == ENOENT;
    if (S_ISDIR(info.st_mode) && !name.startsWith(RemovalPrefix)) {
        const QByteArray aside = RemovalPrefix + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        // Where the rename cannot be had the folder goes where it is, as it would have.
        // Once aside it is tried twice: a caller that tries again finds its name gone.
        if (folder.renameToFree(name, aside)) {
            folder.sync();
            return folder.removeTree(aside) || folder.removeTree(aside);
        }
    }
    return folder.removeTree(name);
}

bool removeFile(const QString& path)
{
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    return (folder.isOpen() && folder.remove(name)) || errno == ENOENT;
}

bool removeEmptyFolder(const QString& path)
{
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    return folder.isOpen() && folder.removeFolder(name);
}

bool renameEntry(const QString& from, const QString& to)
{
    QByteArray fromName;
    QByteArray toName;
    const Platform::FolderHandle fromFolder = openFolderOf(from, &fromName);
    if (!fromFolder.isOpen())
        return false;
    const Platform::FolderHandle toFolder = openFolderOf(to, &toName);
    return toFolder.isOpen() && fromFolder.rename(fromName, toFolder, toName);
}

QStringList entryNames(const QDir& dir, mode_t type, const QString& suffix)
{
    return entryNames(openFolderAt(dir.absolutePath()), type, suffix);
}

} // namespace Global
