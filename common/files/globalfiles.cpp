#include "globalfiles.h"
#include "globalfiledescriptors.h"
#include "globalfiles_p.h"

#include "cfolderflush.h"
#include "cstagetimes.h"
#include "globalpaths.h"
#include "useraccount.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRandomGenerator>
#include <QThread>
#include <QtDebug>

#include <algorithm>
#include <functional>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Global {
namespace {

const QString Source = QStringLiteral("Global");
// A whole-file read takes the size the file has at its open, up to a first buffer that
// grows when there is more, and never more than QByteArray can hold.
const qint64 MaxReadAhead = 1 << 20;
const int MaxReadSize = 1 << 30;

// No file the system writes carries these, whoever asked for them.
const mode_t NeverGranted = S_ISUID | S_ISGID | S_ISVTX | S_IWOTH;

// Each value on its own is enough: a reader never needs the three of one moment.
std::atomic_int g_filePermissions { FileDefaults().filePermissions };
std::atomic_int g_dirPermissions { FileDefaults().dirPermissions };
std::atomic_int g_maxWritingTime { FileDefaults().maxWritingTime };

void warnOf(const QString& source, const QString& text)
{
    qWarning().noquote() << source << text;
}

std::atomic<FileLog> g_log { &warnOf };

void log(const QString& text)
{
    logFileEvent(Source, text);
}

QString absolute(const QString& path)
{
    return QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path);
}

// The names of path below the folder base (none: no folder), when it lies below it.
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

// Why an entry is not a regular file to open; 0 when it is.
int irregularity(const struct stat& info)
{
    if (S_ISREG(info.st_mode))
        return 0;
    if (S_ISLNK(info.st_mode))
        return ELOOP;
    return S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
}

bool writes(int flags)
{
    return (flags & O_ACCMODE) != O_RDONLY;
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

// Whether the file open on fd, with a second name, has it only for a moment as the
// copy a save of its own keeps beside it ("<name>.old" of a safe save, "<name>.new" of a
// whole write where no unnamed file could be made), or has lost it since: no name
// outside the folder, which a reader with root's rights would follow to another
// account's file.
bool isBeingSaved(const Platform::FolderHandle& folder, const QByteArray& name, int fd, const struct stat& info)
{
    if (info.st_nlink != 2)
        return false;
    for (const char* suffix : { ".old", ".new" }) {
        struct stat copy {};
        if (folder.stat(name + suffix, &copy) && copy.st_dev == info.st_dev && copy.st_ino == info.st_ino)
            return true;
    }
    struct stat now {};
    return ::fstat(fd, &now) == 0 && now.st_nlink <= 1;
}

// Removes an entry of the folder that holds path by unlinkat's flags.
bool unlinkEntry(const QString& path, int flags)
{
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    if (!folder.isOpen())
        return false;
    if (!Platform::isPlainName(name)) {
        errno = EINVAL;
        return false;
    }
    return ::unlinkat(folder.descriptor(), name.constData(), flags) == 0;
}


QString hex4(int value)
{
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

// Why a whole-file read failed, as QFile would say it; errno is kept.
bool readFailure(QString* error)
{
    const int failure = errno;
    *error = failure == EISDIR ? QStringLiteral("file to open is a directory") : ownFileRefusal(failure);
    errno = failure;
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

quint32 randomNumber()
{
    return QRandomGenerator::global()->generate() & 0x7FFFFFFF;
}

using Report = void (*)(const QString&);

void warn(const QString& text)
{
    qWarning().noquote() << text;
}

bool isSettingsFolder(const QString& path)
{
    return QDir::cleanPath(path) == QDir::cleanPath(settingsDir().absolutePath());
}

// The mode of a folder the system has just made: the settings folder's own, or the
// configured one. A set-group-id bit the folder got from its parent when it was made is
// kept: what is made in it then keeps the group of the level's tree, whichever account
// makes it.
mode_t madeFolderMode(const QString& path, mode_t present, int permissions)
{
    if (isSettingsFolder(path))
        return SettingsFolderMode;
    return (modeFromPermissions(permissions) & ~NeverGranted) | (present & S_ISGID);
}

void setDirPermissions(const QString& path, int wanted, const QString& message, Report report)
{
    struct stat info {};
    const QByteArray name = QFile::encodeName(path);
    if (::lstat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    const mode_t mode = madeFolderMode(path, info.st_mode, wanted);
    if ((info.st_mode & 07777) == mode || ::chmod(name.constData(), mode) == 0)
        return;
    report(message.arg(hex4(permissionsFromMode(mode)), path, hex4(permissionsFromMode(info.st_mode)), qt_error_string(errno)));
}

// Below "data/" every folder on the way is reached by descriptor, and a missing one is
// made through its parent's: a link planted on the way fails the walk instead of
// leading it elsewhere.
bool makeDataFolders(const QString& path, const QList<QByteArray>& names, int permissions, Report report)
{
    Platform::FolderHandle folder = Platform::FolderHandle::openTrusted(dataDir().absolutePath());
    QString reached = dataDir().absolutePath();
    for (const QByteArray& name : names) {
        if (!folder.isOpen())
            break;
        reached += QLatin1Char('/') + QFile::decodeName(name);
        Platform::FolderHandle next = folder.folder(name);
        if (!next.isOpen() && errno == ENOENT) {
            bool modeSet = false;
            next = makeFolderAt(folder, name, reached, permissions, &modeSet);
            if (!next.isOpen() && errno == EEXIST)
                next = folder.folder(name);
            else if (next.isOpen() && !modeSet)
                report(QStringLiteral("Не удалось изменить права доступа 0x%1 для внутреннего каталога %2. %3")
                           .arg(hex4(permissions), reached, qt_error_string(errno)));
        }
        folder = std::move(next);
    }
    if (folder.isOpen())
        return true;
    report(QStringLiteral("Не удалось создать путь %1. %2").arg(path, qt_error_string(errno)));
    return false;
}

bool makeFolders(const QDir& dir, int permissions, Report report)
{
    if (dir.exists())
        return true;
    const QString path = dir.absolutePath();
    QList<QByteArray> names;
    if (namesBelow(path, dataDir().absolutePath(), &names) && dataDir().exists())
        return makeDataFolders(path, names, permissions, report);
    QStringList created;
    for (QString walk = path; !QFileInfo::exists(walk); ) {
        created.prepend(walk);
        const QString parent = QFileInfo(walk).absolutePath();
        if (parent == walk)
            break;
        walk = parent;
    }
    if (!QDir().mkpath(path)) {
        report(QStringLiteral("Не удалось создать путь %1").arg(path));
        return false;
    }
    const QString root = rootDir().absolutePath();
    const bool inside = path.startsWith(root + QLatin1Char('/'), Qt::CaseInsensitive);
    if (!inside) {
        setDirPermissions(path, permissions, QStringLiteral("Не удалось изменить права доступа 0x%1 для каталога %2 (0x%3). %4"),
                          report);
        return true;
    }
    for (const QString& folder : qAsConst(created)) {
        if (folder.startsWith(root + QLatin1Char('/'), Qt::CaseInsensitive))
            setDirPermissions(folder, permissions,
                              QStringLiteral("Не удалось изменить права доступа 0x%1 для внутреннего каталога %2 (0x%3). %4"),
                              report);
    }
    return true;
}

// A name of exactly eight digits, as the file system gives it.
bool parseEightDigits(const char* name, quint32* number)
{
    quint32 value = 0;
    for (int i = 0; i < 8; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        value = value * 10 + quint32(name[i] - '0');
    }
    *number = value;
    return name[8] == '\0';
}

// The numbers of the held folder's sub-folders named with eight digits, ascending. The
// names are parsed as they come: a QString per entry, a sort of strings or a file-info
// object per entry were most of an ormixClient run with ten thousand messages queued.
QVector<quint32> numberedFolders(const Platform::FolderHandle& folder)
{
    QVector<quint32> numbers;
    folder.forEachEntry([&numbers](const char* name, mode_t type) {
        quint32 number = 0;
        if (type == S_IFDIR && parseEightDigits(name, &number))
            numbers.append(number);
    });
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Whether the held folder has an entry of the name, whatever it is.
bool holds(const Platform::FolderHandle& folder, const QString& name)
{
    struct stat info {};
    return folder.stat(QFile::encodeName(name), &info);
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

QMutex g_counterMutex;
QHash<QString, qint64> g_dirCounters;
QHash<QString, qint64> g_taskCounters;

bool isRussianLetter(ushort c)
{
    return (c >= 0x0410 && c <= 0x044F) || c == 0x0401 || c == 0x0451;
}

bool isNameCharacter(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || isRussianLetter(u);
}

// Exclusive creation never follows a link planted in its place. A stale "<path>.new"
// (or such a link) is removed only when it stands in the way: a save rarely finds one.
// Opens file for writing on fd, the file just made as name in the folder (-1: it could
// not be made); one that cannot be opened goes again. Empty on success, else why not.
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

QString openNewFile(const Platform::FolderHandle& folder, const QByteArray& name, QFile& file)
{
    int fd = folder.createFile(name, S_IRUSR | S_IWUSR);
    if (fd < 0 && errno == EEXIST && folder.remove(name))
        fd = folder.createFile(name, S_IRUSR | S_IWUSR);
    return openMadeFile(file, fd, folder, name);
}

// The text of a failed write of the file at path: the system's reason, or the time
// limit when there is none.
QString writeAndSync(QFile& file, const QByteArray& data, const QString& path)
{
    if (!writeAll(&file, data, 0) || !file.flush()) {
        if (file.error() == QFileDevice::NoError)
            return QStringLiteral("Не удалось записать все данные в файл %1 за отведенное время. %2")
                .arg(path, file.errorString());
        return QStringLiteral("Не удалось записать данные в файл %1. %2").arg(path, file.errorString());
    }
    CStageTimes::Scope flush(CStageTimes::Disk);
    if (::fsync(file.handle()) != 0)
        return QStringLiteral("Не удалось записать данные в файл %1. %2").arg(path, qt_error_string(errno));
    return QString();
}

// A rename is lasting only once the folder that holds the name is on the disk; a scope
// of shared folder flushes may take that on. Else the folder is flushed through held,
// its descriptor (AT_FDCWD: reached from path).
void syncFolderOf(int held, const QString& path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (CFolderFlush::defer(folder))
        return;
    bool synced = false;
    if (held == AT_FDCWD) {
        synced = CFolderFlush::syncFolder(folder);
    } else {
        CStageTimes::Scope flush(CStageTimes::Disk);
        synced = ::fsync(held) == 0;
    }
    if (!synced)
        log(QStringLiteral("Не удалось сбросить на диск каталог %1. %2").arg(folder, qt_error_string(errno)));
}

// The same for a name in an open folder, flushed at once (AT_FDCWD: a path).
void syncFolder(int folder, const QString& path)
{
    if (folder == AT_FDCWD) {
        syncFolderOf(AT_FDCWD, path);
        return;
    }
    if (::fsync(folder) != 0)
        log(QStringLiteral("Не удалось сбросить на диск каталог файла %1. %2").arg(path, qt_error_string(errno)));
}

// The target never goes missing: its old content stays reachable as a hard link
// "<name>.old" while one rename(2) puts the new file in its place. The names are those
// of the open folder (AT_FDCWD: paths), shown in the log as shownNew and shownPath;
// flushFolder makes the rename last.
QString replaceInFolder(int folder, const QByteArray& newName, const QByteArray& target, const QString& shownNew,
                        const QString& shownPath, const std::function<void()>& flushFolder)
{
    const QString oldPath = shownPath + QStringLiteral(".old");
    const QByteArray old = target + ".old";
    // The last save removed its own ".old": a stale one is looked for only when the link
    // finds it in the way, or when there is no target to link.
    bool keptOld = ::linkat(folder, target.constData(), folder, old.constData(), 0) == 0;
    int linkError = keptOld ? 0 : errno;
    if ((linkError == EEXIST || linkError == ENOENT) && ::unlinkat(folder, old.constData(), 0) != 0 && errno != ENOENT) {
        const QString error = qt_error_string(errno);
        log(QStringLiteral("safeSaving file removing failed. Не удалось удалить старый файл при безопасном сохранении %1. %2")
                .arg(oldPath, error));
        return QStringLiteral("Не удалось удалить файл %1. %2").arg(oldPath, error);
    }
    if (linkError == EEXIST) {
        keptOld = ::linkat(folder, target.constData(), folder, old.constData(), 0) == 0;
        linkError = keptOld ? 0 : errno;
    }
    // Another account's file may not be linked (fs.protected_hardlinks): the rename alone
    // still replaces it in one step.
    if (!keptOld && linkError != ENOENT && linkError != EPERM)
        log(QStringLiteral("Не удалось сохранить прежнюю копию файла %1. %2").arg(shownPath, qt_error_string(linkError)));
    if (::renameat(folder, newName.constData(), folder, target.constData()) != 0) {
        const QString error = qt_error_string(errno);
        if (keptOld)
            ::unlinkat(folder, old.constData(), 0);
        log(QStringLiteral("safeSaving failed 2. Не удалось переименовать файл %1. %2").arg(shownNew, error));
        return QStringLiteral("Не удалось переименовать файл %1. %2").arg(shownNew, error);
    }
    flushFolder();
    if (keptOld && ::unlinkat(folder, old.constData(), 0) != 0)
        log(QStringLiteral("safeSaving file removing failed. Не удалось удалить старый файл при безопасном сохранении %1. %2")
                .arg(oldPath, qt_error_string(errno)));
    return QString();
}

} // namespace

void setFileDefaults(const FileDefaults& defaults)
{
    g_filePermissions = defaults.filePermissions;
    g_dirPermissions = defaults.dirPermissions;
    g_maxWritingTime = defaults.maxWritingTime;
}

FileDefaults fileDefaults()
{
    FileDefaults defaults;
    defaults.filePermissions = g_filePermissions;
    defaults.dirPermissions = g_dirPermissions;
    defaults.maxWritingTime = g_maxWritingTime;
    return defaults;
}

void setFileLog(FileLog log)
{
    g_log = log ? log : &warnOf;
}

void logFileEvent(const QString& source, const QString& text)
{
    g_log.load()(source, text);
}

int configuredFilePermissions()
{
    return g_filePermissions;
}

int configuredDirPermissions()
{
    return g_dirPermissions;
}

mode_t fileMode()
{
    return modeFromPermissions(g_filePermissions) & ~NeverGranted;
}

mode_t settingsFileMode()
{
    return fileMode() & ~mode_t(S_IWGRP | S_IRWXO);
}

mode_t fileModeFor(const QString& path)
{
    return isSettingsFolder(QFileInfo(path).absolutePath()) ? settingsFileMode() : fileMode();
}

int permissionsFromMode(uint mode)
{
    return int(((mode >> 6) & 7) << 12 | ((mode >> 6) & 7) << 8 | ((mode >> 3) & 7) << 4 | (mode & 7));
}

uint modeFromPermissions(int permissions)
{
    return uint(((permissions >> 12) & 7) << 6 | ((permissions >> 4) & 7) << 3 | (permissions & 7));
}

int permissionsOf(const QString& path)
{
    struct stat info {};
    return entryStatus(path, &info) ? permissionsFromMode(info.st_mode) : -1;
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

int openRegularFile(const QString& path, int flags, mode_t mode)
{
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    return folder.isOpen() ? openRegularFile(folder, name, flags, mode) : -1;
}

// What stands at the name is looked at first, so that a pipe or device is never opened;
// what was opened is looked at again, as the name may have been swapped in between. A
// truncation waits for both looks.
int openRegularFile(const Platform::FolderHandle& folder, const QByteArray& name, int flags, mode_t mode)
{
    struct stat info {};
    if (folder.stat(name, &info)) {
        int refusal = irregularity(info);
        if (refusal == 0 && writes(flags) && info.st_nlink > 1)
            refusal = EMLINK;
        if (refusal != 0) {
            errno = refusal;
            return -1;
        }
    } else if (errno != ENOENT || !(flags & O_CREAT)) {
        return -1;
    }
    const int fd = folder.openFile(name, (flags & ~O_TRUNC) | O_NONBLOCK, mode);
    if (fd < 0)
        return -1;
    int error = ::fstat(fd, &info) == 0 ? irregularity(info) : errno;
    if (error == 0 && info.st_nlink > 1 && (writes(flags) || !isBeingSaved(folder, name, fd, info)))
        error = EMLINK;
    if (error == 0 && (flags & O_TRUNC) && ::ftruncate(fd, 0) != 0)
        error = errno;
    if (error == 0 && !(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    if (error == 0)
        return fd;
    ::close(fd);
    errno = error;
    return -1;
}

QString openRegularFile(QFile& file, const QString& path, QIODevice::OpenMode mode)
{
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    if (!folder.isOpen())
        return ownFileRefusal(errno);
    return openRegularFile(file, folder, name, mode);
}

QString openRegularFile(QFile& file, const Platform::FolderHandle& folder, const QByteArray& name, QIODevice::OpenMode mode)
{
    const int fd = openRegularFile(folder, name, openFlags(mode));
    if (fd < 0)
        return ownFileRefusal(errno);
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

bool writeAll(QIODevice* device, const QByteArray& data, int timeout)
{
    if (data.isEmpty())
        return true;
    if (timeout == 0)
        timeout = g_maxWritingTime;
    qint64 written = device->write(data);
    if (written < 0)
        return false;
    if (written >= data.size())
        return true;
    QElapsedTimer clock;
    clock.start();
    while (written < data.size()) {
        device->waitForBytesWritten(1);
        QThread::msleep(1);
        const qint64 result = device->write(data.constData() + written, data.size() - written);
        if (result < 0)
            return false;
        written += result;
        if (timeout > 0 && clock.elapsed() > timeout)
            return false;
        if (!device->isOpen())
            return false;
    }
    return true;
}

QString safeSaving(const QString& path, const QByteArray& data)
{
    makePath(QFileInfo(path).absoluteDir());
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    return safeSaving(folder, path, data);
}

QString safeSaving(const Platform::FolderHandle& folder, const QString& path, const QByteArray& data)
{
    const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
    const QByteArray newName = name + ".new";
    const QString newPath = path + QStringLiteral(".new");
    QFile file;
    const QString openError = folder.isOpen() ? openNewFile(folder, newName, file) : qt_error_string(errno);
    if (!openError.isEmpty()) {
        const QString text = QStringLiteral("Не удалось открыть файл %1 для записи. %2.").arg(newPath, openError);
        log(QStringLiteral("safeSaving failed 7. ") + text);
        return text;
    }
    setFilePermissions(file.handle(), newPath);
    const QString writeError = writeAndSync(file, data, newPath);
    if (!writeError.isEmpty()) {
        file.close();
        if (!folder.remove(newName))
            log(QStringLiteral("safeSaving failed 5. Не удалось удалить временный файл %1 при ошибке записи. %2.")
                    .arg(newPath, qt_error_string(errno)));
        log(QStringLiteral("safeSaving failed 6. ") + writeError);
        return writeError;
    }
    file.close();
    const int held = folder.descriptor();
    return replaceInFolder(held, newName, name, newPath, path, [held, &path] { syncFolderOf(held, path); });
}

int createStagedFile(const Platform::FolderHandle& folder, const QByteArray& staged)
{
    const int fd = folder.createUnnamedFile(S_IRUSR | S_IWUSR);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    return folder.remove(staged) ? folder.createFile(staged, S_IRUSR | S_IWUSR) : -1;
}

bool nameStagedFile(const Platform::FolderHandle& folder, int fd, const QByteArray& staged, const QByteArray& name,
                    bool replace)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    const bool unnamed = info.st_nlink == 0;
    // A new name is given to the file written, through its descriptor: whatever stands
    // at the staged name meanwhile is never what is named.
    if (!replace) {
        const bool named = folder.nameFile(fd, name);
        const int error = errno;
        if (!unnamed)
            folder.remove(staged);
        errno = error;
        return named;
    }
    if (unnamed && !(folder.remove(staged) && folder.nameFile(fd, staged)))
        return false;
    const int at = folder.descriptor();
    const bool named = ::renameat(at, staged.constData(), at, name.constData()) == 0;
    const int error = errno;
    folder.remove(staged);
    errno = error;
    return named;
}

QString writeFileWhole(const QString& path, const QByteArray& data, bool replace, bool* writeFailed)
{
    *writeFailed = false;
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    if (!folder.isOpen())
        return qt_error_string(errno);
    struct stat found {};
    if (replace && folder.stat(name, &found) && !S_ISREG(found.st_mode))
        return ownFileRefusal(S_ISLNK(found.st_mode) ? ELOOP : EINVAL);
    const QByteArray staged = name + ".new";
    const int fd = createStagedFile(folder, staged);
    if (fd < 0)
        return qt_error_string(errno);
    setFilePermissions(fd, path);
    QString error;
    if (!writeWhole(fd, data)) {
        *writeFailed = true;
        error = QStringLiteral("Не удалось записать данные в файл %1. %2").arg(path, qt_error_string(errno));
        folder.remove(staged);
    } else if (!nameStagedFile(folder, fd, staged, name, replace)) {
        error = qt_error_string(errno);
    }
    ::close(fd);
    return error;
}

QString safeReplace(const QString& newPath, const QString& path)
{
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    if (!folder.isOpen()) {
        const QString error = qt_error_string(errno);
        log(QStringLiteral("safeSaving failed 2. Не удалось переименовать файл %1. %2").arg(newPath, error));
        return QStringLiteral("Не удалось переименовать файл %1. %2").arg(newPath, error);
    }
    const int held = folder.descriptor();
    return replaceInFolder(held, QFile::encodeName(QFileInfo(newPath).fileName()), name, newPath, path,
                           [held, &path] { syncFolderOf(held, path); });
}

QString safeReplaceAt(int folder, const QString& newPath, const QString& path)
{
    return replaceInFolder(folder, QFile::encodeName(newPath), QFile::encodeName(path), newPath, path,
                           [folder, &path] { syncFolder(folder, path); });
}

bool readOwnFile(const Platform::FolderHandle& folder, const QByteArray& name, qint64 maxSize, QByteArray* content,
                 struct stat* info)
{
    struct stat file {};
    const int fd = folder.openOwnFile(name, O_RDONLY, &file);
    if (fd < 0)
        return false;
    const bool done = readAtMost(fd, maxSize, content);
    const int error = errno;
    ::close(fd);
    errno = error;
    if (done && info)
        *info = file;
    return done;
}

bool readOwnFile(const QString& path, qint64 maxSize, QByteArray* content)
{
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    return folder.isOpen() && readOwnFile(folder, name, maxSize, content);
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
    case EPERM:
        return QStringLiteral("владелец файла не может писать в его каталог");
    case EINVAL:
        return QStringLiteral("это не обычный файл");
    default:
        return qt_error_string(error);
    }
}

QString replaceFileAt(const Platform::FolderHandle& folder, const QByteArray& name, const QByteArray& content, uid_t owner,
                      gid_t group, mode_t mode)
{
    const QByteArray newName = name + QByteArrayLiteral(".new");
    folder.remove(newName);
    const int fd = folder.createFile(newName, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return QStringLiteral("Не удалось открыть файл для записи. %1").arg(qt_error_string(errno));
    const bool written = writeWhole(fd, content) && ::fsync(fd) == 0 && ::fchown(fd, owner, group) == 0
        && ::fchmod(fd, mode & 0777 & ~NeverGranted) == 0;
    const QString error = qt_error_string(errno);
    ::close(fd);
    if (!written) {
        folder.remove(newName);
        return QStringLiteral("Не удалось записать данные в файл. %1").arg(error);
    }
    return safeReplaceAt(folder.descriptor(), QFile::decodeName(newName), QFile::decodeName(name));
}

QString savedFilePath(const QString& path, const QString& source)
{
    if (QFileInfo::exists(path))
        return path;
    const QString oldPath = path + QStringLiteral(".old");
    if (!QFileInfo(oldPath).isFile())
        return path;
    logFileEvent(source, QStringLiteral("Файл %1 не найден, читается его прежняя копия %2").arg(path, oldPath));
    return oldPath;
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
    const int fd = openRegularFile(path, O_RDONLY);
    if (fd < 0)
        return readFailure(error);
    struct stat info {};
    const bool done = ::fstat(fd, &info) == 0 && readToEnd(fd, info.st_size, content);
    const int failure = errno;
    ::close(fd);
    errno = failure;
    return done || readFailure(error);
}

// Set-id bits count as a difference: a file found with them loses them.
bool setFilePermissions(const QString& path)
{
    struct stat info {};
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    if (!folder.isOpen() || !folder.stat(name, &info) || !S_ISREG(info.st_mode))
        return false;
    const mode_t wanted = fileModeFor(path);
    if ((info.st_mode & 07777) == wanted || ::fchmodat(folder.descriptor(), name.constData(), wanted, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    log(QStringLiteral("Не удалось изменить права доступа 0x%1 для файла %2 (0x%3). %4")
            .arg(hex4(permissionsFromMode(wanted)), path, hex4(permissionsFromMode(info.st_mode)), qt_error_string(errno)));
    return false;
}

bool setFilePermissions(int descriptor, const QString& path)
{
    const mode_t wanted = fileModeFor(path);
    if (::fchmod(descriptor, wanted) == 0)
        return true;
    log(QStringLiteral("Не удалось изменить права доступа 0x%1 для файла %2. %3")
            .arg(hex4(permissionsFromMode(wanted)), path, qt_error_string(errno)));
    return false;
}

bool makePath(const QDir& dir)
{
    return dir.exists() || makeFolders(dir, configuredDirPermissions(), log);
}

// A service may not set a set-group-id bit itself (RestrictSUIDSGID): the mode is given
// at the making and set again only where the umask took bits.
Platform::FolderHandle makeFolderAt(const Platform::FolderHandle& parent, const QByteArray& name, const QString& path,
                                    int permissions, bool* modeSet)
{
    Platform::FolderHandle made = parent.makeFolder(name, madeFolderMode(path, 0, permissions) & 0777);
    struct stat info {};
    *modeSet = made.isOpen() && made.stat(&info);
    if (!*modeSet)
        return made;
    const mode_t mode = madeFolderMode(path, info.st_mode, permissions);
    *modeSet = (info.st_mode & 07777) == mode || made.setMode(mode);
    return made;
}

bool makeNewFolder(const QString& path)
{
    QByteArray name;
    const Platform::FolderHandle parent = openFolderOf(path, &name);
    bool modeSet = false;
    return makeFolderAt(parent, name, path, configuredDirPermissions(), &modeSet).isOpen() && modeSet;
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
    return unlinkEntry(path, 0) || errno == ENOENT;
}

bool removeEmptyFolder(const QString& path)
{
    return unlinkEntry(path, AT_REMOVEDIR);
}

bool renameEntry(const QString& from, const QString& to)
{
    QByteArray fromName;
    QByteArray toName;
    const Platform::FolderHandle fromFolder = openFolderOf(from, &fromName);
    if (!fromFolder.isOpen())
        return false;
    const Platform::FolderHandle toFolder = openFolderOf(to, &toName);
    if (!toFolder.isOpen())
        return false;
    if (!Platform::isPlainName(fromName) || !Platform::isPlainName(toName)) {
        errno = EINVAL;
        return false;
    }
    return ::renameat(fromFolder.descriptor(), fromName.constData(), toFolder.descriptor(), toName.constData()) == 0;
}

bool checkAccess(const QDir& dir)
{
    if (!dir.exists() && !makeFolders(dir, configuredDirPermissions(), warn)) {
        qWarning() << "Global::checkAccess: Не удалось создать каталог" << dir.absolutePath();
        return false;
    }
    const QString path = dir.absoluteFilePath(QStringLiteral(".accessTest_%1.txt").arg(randomNumber()));
    QFile file;
    if (!openPrivateNewFile(file, path).isEmpty())
        return false;
    file.write("test");
    file.close();
    if (!removeFile(path) && !removeFile(path)) {
        qWarning() << "Global::checkAccess: Не удалось удалить временный файл" << path << qt_error_string(errno);
        return false;
    }
    return true;
}

bool mayWriteSettings()
{
    const QString folder = settingsDir().absolutePath();
    const QString target = QFileInfo::exists(folder) ? folder : rootDir().absolutePath();
    return ::faccessat(AT_FDCWD, QFile::encodeName(target).constData(), W_OK | X_OK, AT_EACCESS) == 0;
}

QVector<quint32> numberedDirNumbers(const QDir& dir)
{
    return numberedFolders(openFolderAt(dir.absolutePath()));
}

QString numberedDirName(quint32 number)
{
    return QStringLiteral("%1").arg(number, 8, 10, QLatin1Char('0'));
}

QString nextDirName(const QDir& dir)
{
    const QString key = dir.absolutePath();
    QMutexLocker lock(&g_counterMutex);
    const Platform::FolderHandle folder = openFolderAt(key);
    qint64 start = 0;
    if (g_dirCounters.contains(key)) {
        start = g_dirCounters.value(key);
    } else {
        const QVector<quint32> numbers = numberedFolders(folder);
        start = numbers.isEmpty() ? 0 : numbers.last();
    }
    for (qint64 number = start + 1; number <= start + 100; ++number) {
        const QString name = numberedDirName(quint32(number));
        if (!holds(folder, name)) {
            g_dirCounters.insert(key, number);
            return name;
        }
    }
    return QString();
}

bool takeNextName(const QDir& parent, int attempts, const std::function<bool(const QString&)>& take, QString* path)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const QString name = nextDirName(parent);
        if (name.isEmpty())
            break;
        *path = parent.absoluteFilePath(name);
        if (take(*path))
            return true;
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

bool renameToNextName(const QString& path, const QDir& parent, int attempts, QString* newPath)
{
    QByteArray name;
    const Platform::FolderHandle from = openFolderOf(path, &name);
    const Platform::FolderHandle to = openFolderAt(parent.absolutePath());
    if (!from.isOpen() || !to.isOpen())
        return false;
    if (!Platform::isPlainName(name)) {
        errno = EINVAL;
        return false;
    }
    const auto renameTo = [&](const QString& target) {
        return ::renameat2(from.descriptor(), name.constData(), to.descriptor(),
                           QFile::encodeName(QFileInfo(target).fileName()).constData(), RENAME_NOREPLACE)
            == 0;
    };
    return takeNextName(parent, attempts, renameTo, newPath);
}

QString nextTaskFileName(const QDir& dir)
{
    const QString key = dir.path();
    QMutexLocker lock(&g_counterMutex);
    const Platform::FolderHandle folder = openFolderAt(dir.absolutePath());
    qint64 first = 1;
    if (g_taskCounters.contains(key)) {
        first = g_taskCounters.value(key) + 1;
    } else {
        const QStringList names = entryNames(folder, S_IFREG, QStringLiteral(".task"));
        if (!names.isEmpty())
            first = QFileInfo(names.last()).completeBaseName().toLongLong() + 1;
    }
    for (qint64 number = first; number < first + 99; ++number) {
        const QString name = QStringLiteral("%1.task").arg(number, 8, 10, QLatin1Char('0'));
        if (!holds(folder, name)) {
            g_taskCounters.insert(key, number);
            return name;
        }
    }
    return QStringLiteral("_%1.task").arg(randomNumber());
}

QStringList entryNames(const QDir& dir, mode_t type, const QString& suffix)
{
    return entryNames(openFolderAt(dir.absolutePath()), type, suffix);
}

QString filteredName(const QString& name)
{
    QString result;
    result.reserve(name.size());
    for (const QChar c : name) {
        if (isNameCharacter(c))
            result.append(c);
    }
    return result.toLower();
}

QString safeFileName(const QString& text)
{
    static const QString forbidden = QStringLiteral("\"<>:\\/|?*");
    QString result;
    result.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (forbidden.contains(c))
            continue;
        if (c == QLatin1Char('.') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('.')) {
            ++i;
            continue;
        }
        result.append(c);
    }
    return result;
}

// Of the nearest folder that exists. statvfs itself: QStorageInfo would also read the
// mount table and resolve every link of the path, at every message offered.
qint64 availableDiskSpace(const QString& path)
{
    QDir dir(QFileInfo(path).absoluteFilePath());
    struct statvfs volume {};
    while (::statvfs(QFile::encodeName(dir.absolutePath()).constData(), &volume) != 0) {
        if (dir.isRoot())
            return -1;
        dir.setPath(QFileInfo(dir.absolutePath()).absolutePath());
    }
    return qint64(volume.f_bavail) * qint64(volume.f_frsize);
}

} // namespace Global
