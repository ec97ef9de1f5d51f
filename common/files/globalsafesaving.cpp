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

} // namespace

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
        logFileEvent(QStringLiteral("safeSaving failed 7. ") + text);
        return text;
    }
    setFilePermissions(file.handle(), newPath);
    const QString writeError = writeAndSync(file, data, newPath);
    if (!writeError.isEmpty()) {
        file.close();
        if (!folder.remove(newName))
            logFileEvent(QStringLiteral("safeSaving failed 5. Не удалось удалить временный файл %1 при ошибке записи. %2.")
                    .arg(newPath, qt_error_string(errno)));
        logFileEvent(QStringLiteral("safeSaving failed 6. ") + writeError);
        return writeError;
    }
    file.close();
    return replaceInFolder(folder, newName, name, newPath, path, [&folder, &path] { syncFolderOf(folder, path); });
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
    const bool named = folder.rename(staged, name);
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
        return QStringLiteral("на его месте %1").arg(entryKind(found.st_mode));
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
    const QByteArray newName = name + QByteArrayLiteral(".new");
    folder.remove(newName);
    const int fd = folder.createFile(newName, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return QStringLiteral("Не удалось открыть файл для записи. %1").arg(qt_error_string(errno));
    const bool written = writeWhole(fd, content) && ::fsync(fd) == 0 && Platform::FolderHandle::setOwnerOf(fd, owner, group)
        && Platform::FolderHandle::setModeOf(fd, mode & 0777 & ~NeverGranted);
    const QString error = qt_error_string(errno);
    ::close(fd);
    if (!written) {
        folder.remove(newName);
        return QStringLiteral("Не удалось записать данные в файл. %1").arg(error);
    }
    return safeReplaceAt(folder, QFile::decodeName(newName), QFile::decodeName(name));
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
