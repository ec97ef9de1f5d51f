#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globalfiles_p.h"

#include "globalpaths.h"
#include "useraccount.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Global {
namespace {

// A whole-file read takes the size the file has at its open, up to a first buffer that
// grows when there is more, and never more than QByteArray can hold.
const qint64 MaxReadAhead = 1 << 20;
const int MaxReadSize = 1 << 30;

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

// Reads the descriptor to its end into *bytes, into a first buffer of the size the file
// had; *bytes is left as it was on a failure.
bool readToEnd(int fd, qint64 sizeHint, QByteArray* bytes)
{
    QByteArray buffer(int(qBound<qint64>(0, sizeHint, MaxReadAhead)) + 1, Qt::Uninitialized);
    int size = 0;
    for (;;) {
        if (size == buffer.size()) {
            if (buffer.size() >= MaxReadSize) {
                errno = EFBIG;
                return false;
            }
            buffer.resize(buffer.size() * 2);
        }
        const ssize_t got = ::read(fd, buffer.data() + size, size_t(buffer.size() - size));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        size += int(got);
    }
    buffer.resize(size);
    *bytes = buffer;
    return true;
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

Platform::FolderHandle openDataFolder(const QDir& folder)
{
    const QDir data = dataDir();
    const QString relative = data.relativeFilePath(folder.absolutePath());
    return Platform::FolderHandle::openTrusted(data.absolutePath()).walk(QFile::encodeName(relative).split('/'));
}

// A path below the data folder may name it as the installation does or as it really is
// (a client's path, resolved to check it).
Platform::FolderHandle openFolderAt(const QString& path)
{
    const QString folder = absolute(path);
    const QString data = dataDir().absolutePath();
    QList<QByteArray> names;
    if (namesBelow(folder, data, &names) || namesBelow(folder, dataDir().canonicalPath(), &names))
        return Platform::FolderHandle::openTrusted(data).walk(names);
    return Platform::FolderHandle::openTrusted(folder);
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
    struct stat info {};
    const bool done = ::fstat(fd, &info) == 0 && readToEnd(fd, info.st_size, content);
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
