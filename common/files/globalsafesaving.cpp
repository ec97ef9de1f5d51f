#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globalfiles_p.h"

#include "cfolderflush.h"
#include "cstagetimes.h"

#include <QFile>
#include <QFileInfo>

#include <functional>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Global {
namespace {

// A rename is lasting only once the folder that holds the name is on the disk; a scope
// of shared folder flushes may take that on. Else the folder is flushed through its
// descriptor.
void syncFolderOf(const Platform::FolderHandle& folder, const QString& path)
{
    const QString folderPath = QFileInfo(path).absolutePath();
    if (CFolderFlush::defer(folderPath))
        return;
    CStageTimes::Scope flush(CStageTimes::Disk);
    if (!folder.sync())
        logFileEvent(QStringLiteral("Не удалось сбросить на диск каталог %1. %2").arg(folderPath, qt_error_string(errno)));
}

// The same at once.
void syncFolder(const Platform::FolderHandle& folder, const QString& path)
{
    if (!folder.sync())
        logFileEvent(QStringLiteral("Не удалось сбросить на диск каталог файла %1. %2").arg(path, qt_error_string(errno)));
}

// The target never goes missing: its old content stays reachable as a hard link
// "<name>.old" while one rename(2) puts the new file in its place. The names are those
// of the folder, shown in the log as shownNew and shownPath; flushFolder makes the
// rename last.
QString replaceInFolder(const Platform::FolderHandle& folder, const QByteArray& newName, const QByteArray& target,
                        const QString& shownNew, const QString& shownPath, const std::function<void()>& flushFolder)
{
    const QString oldPath = shownPath + QStringLiteral(".old");
    const QByteArray old = target + ".old";
    // The last save removed its own ".old": a stale one is looked for only when the link
    // finds it in the way, or when there is no target to link.
    bool keptOld = folder.link(target, old);
    int linkError = keptOld ? 0 : errno;
    if ((linkError == EEXIST || linkError == ENOENT) && !folder.remove(old)) {
        const QString error = qt_error_string(errno);
        logFileEvent(QStringLiteral("safeSaving file removing failed. Не удалось удалить старый файл при безопасном сохранении %1. %2")
                .arg(oldPath, error));
        return QStringLiteral("Не удалось удалить файл %1. %2").arg(oldPath, error);
    }
    if (linkError == EEXIST) {
        keptOld = folder.link(target, old);
        linkError = keptOld ? 0 : errno;
    }
    // Another account's file may not be linked (fs.protected_hardlinks): the rename alone
    // still replaces it in one step.
    if (!keptOld && linkError != ENOENT && linkError != EPERM)
        logFileEvent(QStringLiteral("Не удалось сохранить прежнюю копию файла %1. %2").arg(shownPath, qt_error_string(linkError)));
    if (!folder.rename(newName, target)) {
        const QString error = qt_error_string(errno);
        if (keptOld)
            folder.remove(old);
        logFileEvent(QStringLiteral("safeSaving failed 2. Не удалось переименовать файл %1. %2").arg(shownNew, error));
        return QStringLiteral("Не удалось переименовать файл %1. %2").arg(shownNew, error);
    }
    flushFolder();
    if (keptOld && !folder.remove(old))
        logFileEvent(QStringLiteral("safeSaving file removing failed. Не удалось удалить старый файл при безопасном сохранении %1. %2")
                .arg(oldPath, qt_error_string(errno)));
    return QString();
}

// The file, made unnamed in the folder, or afresh under the staged name (whatever stood
// there removed first) where the file system makes no unnamed files; -1 with errno set.
int createStagedFile(const Platform::FolderHandle& folder, const QByteArray& staged)
{
    const int fd = folder.createUnnamedFile(S_IRUSR | S_IWUSR);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    return folder.remove(staged) ? folder.createFile(staged, S_IRUSR | S_IWUSR) : -1;
}

// Its name, once it is complete: a new one given through its descriptor (EEXIST when
// taken, by a link too), or with replace the place of the file there; the staged name
// is gone afterwards.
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
    const bool named = folder.rename(staged, name);
    const int error = errno;
    folder.remove(staged);
    errno = error;
    return named;
}

bool flushFile(int fd)
{
    CStageTimes::Scope flush(CStageTimes::Disk);
    return ::fsync(fd) == 0;
}

// The written file's bytes, owner, group and mode, and on the disk when asked for.
bool fillStagedFile(int fd, const QByteArray& data, const WholeFile& how)
{
    return writeWhole(fd, data)
        && ((how.owner == uid_t(-1) && how.group == gid_t(-1)) || Platform::FolderHandle::setOwnerOf(fd, how.owner, how.group))
        && Platform::FolderHandle::setModeOf(fd, how.mode & 0777 & ~NeverGranted) && (!how.flush || flushFile(fd));
}

} // namespace

QString writeFileAt(const Platform::FolderHandle& folder, const QString& path, const QByteArray& data, const WholeFile& how,
                    WholeFile::Step* failedAt)
{
    const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
    const QByteArray staged = name + ".new";
    *failedAt = WholeFile::Opening;
    const int fd = createStagedFile(folder, staged);
    if (fd < 0)
        return qt_error_string(errno);
    QString error;
    if (!fillStagedFile(fd, data, how)) {
        *failedAt = WholeFile::Writing;
        error = qt_error_string(errno);
        const int failure = errno;
        folder.remove(staged);
        errno = failure;
    } else if (how.place != WholeFile::KeepingOld) {
        *failedAt = WholeFile::Naming;
        if (nameStagedFile(folder, fd, staged, name, how.place == WholeFile::Replace)) {
            *failedAt = WholeFile::Done;
            if (how.flushFolder)
                how.flushFolder();
        } else {
            error = qt_error_string(errno);
        }
    } else {
        *failedAt = WholeFile::Naming;
        struct stat info {};
        // An unnamed file takes the staged name first: the old one's rename keeps it.
        if (::fstat(fd, &info) != 0 || (info.st_nlink == 0 && !(folder.remove(staged) && folder.nameFile(fd, staged)))) {
            // The staged name could not be had: as an open of it by name would have failed.
            *failedAt = WholeFile::Opening;
            error = qt_error_string(errno);
        } else {
            const QString stagedPath = path + QStringLiteral(".new");
            error = replaceInFolder(folder, staged, name, stagedPath, path, how.flushFolder ? how.flushFolder : [] {});
            if (error.isEmpty())
                *failedAt = WholeFile::Done;
        }
    }
    const int failure = errno;
    ::close(fd);
    errno = failure;
    return error;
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
    const QString newPath = path + QStringLiteral(".new");
    WholeFile how;
    how.place = WholeFile::KeepingOld;
    how.mode = fileModeFor(path);
    how.flush = true;
    how.flushFolder = [&folder, &path] { syncFolderOf(folder, path); };
    WholeFile::Step failedAt = WholeFile::Opening;
    const QString error = folder.isOpen() ? writeFileAt(folder, path, data, how, &failedAt) : qt_error_string(errno);
    if (failedAt == WholeFile::Opening) {
        const QString text = QStringLiteral("Не удалось открыть файл %1 для записи. %2.").arg(newPath, error);
        logFileEvent(QStringLiteral("safeSaving failed 7. ") + text);
        return text;
    }
    if (failedAt == WholeFile::Writing) {
        const QString text = QStringLiteral("Не удалось записать данные в файл %1. %2").arg(newPath, error);
        logFileEvent(QStringLiteral("safeSaving failed 6. ") + text);
        return text;
    }
    return error;
}

QString writeFileWhole(const QString& path, const QByteArray& data, bool replace, bool* writeFailed, FileLasting lasting)
{
    *writeFailed = false;
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    if (!folder.isOpen())
        return qt_error_string(errno);
    struct stat found {};
    if (replace && folder.stat(name, &found) && !S_ISREG(found.st_mode))
        return QStringLiteral("на его месте %1").arg(entryKind(found.st_mode));
    WholeFile how;
    how.place = replace ? WholeFile::Replace : WholeFile::FreeName;
    how.mode = fileModeFor(path);
    how.flush = lasting != NotFlushed;
    if (lasting == NameFlushed)
        how.flushFolder = [&folder, &path] { syncFolderOf(folder, path); };
    WholeFile::Step failedAt = WholeFile::Opening;
    const QString error = writeFileAt(folder, path, data, how, &failedAt);
    *writeFailed = failedAt == WholeFile::Writing;
    if (*writeFailed)
        return QStringLiteral("Не удалось записать данные в файл %1. %2").arg(path, error);
    return error;
}

QString safeReplace(const QString& newPath, const QString& path)
{
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    if (!folder.isOpen()) {
        const QString error = qt_error_string(errno);
        logFileEvent(QStringLiteral("safeSaving failed 2. Не удалось переименовать файл %1. %2").arg(newPath, error));
        return QStringLiteral("Не удалось переименовать файл %1. %2").arg(newPath, error);
    }
    return replaceInFolder(folder, QFile::encodeName(QFileInfo(newPath).fileName()), name, newPath, path,
                           [&folder, &path] { syncFolderOf(folder, path); });
}

QString safeReplaceAt(const Platform::FolderHandle& folder, const QString& newName, const QString& name)
{
    return replaceInFolder(folder, QFile::encodeName(newName), QFile::encodeName(name), newName, name,
                           [&folder, &name] { syncFolder(folder, name); });
}

QString replaceFileAt(const Platform::FolderHandle& folder, const QByteArray& name, const QByteArray& content, uid_t owner,
                      gid_t group, mode_t mode)
{
    const QString shownName = QFile::decodeName(name);
    WholeFile how;
    how.place = WholeFile::KeepingOld;
    how.mode = mode;
    how.owner = owner;
    how.group = group;
    how.flush = true;
    how.flushFolder = [&folder, &shownName] { syncFolder(folder, shownName); };
    WholeFile::Step failedAt = WholeFile::Opening;
    const QString error = writeFileAt(folder, shownName, content, how, &failedAt);
    if (failedAt == WholeFile::Opening)
        return QStringLiteral("Не удалось открыть файл для записи. %1").arg(error);
    if (failedAt == WholeFile::Writing)
        return QStringLiteral("Не удалось записать данные в файл. %1").arg(error);
    return error;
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

} // namespace Global
