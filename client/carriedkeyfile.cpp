/*
 * Writes and reads a key file held outside the program's own folders. write() creates the file
 * readable and writable only by its owner, writes the key text and flushes it to disk. read()
 * walks from "/" to the file's folder one handle at a time and refuses when any folder on the way
 * could be changed by another account. It then opens the file through the checked folder handle,
 * expecting a regular file of account 0, and refuses it when group or others hold any permission
 * bit.
 */
#include "carriedkeyfile.h"

#include "cabonentkeys.h"
#include "folderhandle.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether an account besides root may replace what the folder holds: it may write
// the folder, unless it is root's and sticky, which keeps each account to its own
// entries (and the next entry on the way is checked to be root's in its turn).
bool othersMayReplaceIn(const struct stat& folder)
{
    if (!Platform::othersMayWrite(folder))
        return false;
    // Examples: a folder writable by others, owned by root and sticky passes. One writable by
    // others without the sticky bit, or sticky but owned by another account, is refused.
    return !(folder.st_mode & S_ISVTX) || folder.st_uid != 0;
}

QString folderRefusal(const Platform::FolderHandle& folder, const QString& path)
{
    struct stat info {};
    if (!folder.isOpen() || !folder.stat(&info))
        return QStringLiteral("каталог %1 недоступен: %2").arg(path, qt_error_string(errno));
    if (othersMayReplaceIn(info))
        return QStringLiteral("каталог %1 могут изменять и другие учетные записи (%2)").arg(path, Global::ownershipText(info));
    return QString();
}

// The folder that holds path, reached from "/" one checked folder at a time; *error
// says why not.
Platform::FolderHandle checkedFolderOf(const QString& path, QString* error)
{
    // canonicalFilePath resolves links and is empty when the folder does not exist, which gives
    // the "not found" refusal.
    const QString folderPath = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    if (folderPath.isEmpty()) {
        *error = QStringLiteral("каталог %1 не найден").arg(QFileInfo(path).absolutePath());
        return Platform::FolderHandle();
    }
    Platform::FolderHandle folder = Platform::FolderHandle::openTrusted(QStringLiteral("/"));
    QString reached = QStringLiteral("/");
    *error = folderRefusal(folder, reached);
    // Each name is opened relative to the previously checked handle, so the walk follows handles
    // rather than re-resolving the path text. The previous step's refusal is checked before
    // descending.
    for (const QString& name : folderPath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (!error->isEmpty())
            return Platform::FolderHandle();
        folder = folder.folder(QFile::encodeName(name));
        reached = QDir(reached).absoluteFilePath(name);
        *error = folderRefusal(folder, reached);
    }
    if (!error->isEmpty())
        return Platform::FolderHandle();
    return folder;
}

} // namespace

namespace CarriedKeyFile {

QString write(const QString& path, const QByteArray& key)
{
    QByteArray name;
    const Platform::FolderHandle folder = Global::openFolderOf(path, &name);
    const int fd = folder.isOpen() ? folder.createFile(name, S_IRUSR | S_IWUSR) : -1;
    const bool written = fd >= 0 && Global::writeWhole(fd, CAbonentKeys::keyFileText(key)) && ::fsync(fd) == 0;
    // errno is saved before close() can overwrite it.
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    return written ? QString() : QStringLiteral("Не удалось записать файл ключа %1: %2").arg(path, qt_error_string(error));
}

QString read(const QString& path, qint64 maxSize, QByteArray* text)
{
    QString error;
    const Platform::FolderHandle folder = checkedFolderOf(path, &error);
    if (!folder.isOpen())
        return QStringLiteral("Файл ключа %1 не принят: %2").arg(path, error);
    const Platform::FolderHandle::Expected rootsOwn { S_IFREG, 1, Platform::FolderHandle::Expected::Account, 0 };
    struct stat info {};
    QString refusal;
    const int fd = folder.open(QFile::encodeName(QFileInfo(path).fileName()), O_RDONLY, rootsOwn, &refusal, &info);
    if (fd < 0)
        return QStringLiteral("Файл ключа %1 не принят: %2").arg(path, refusal.isEmpty() ? qt_error_string(errno) : refusal);
    // Any group or other bit refuses the file, e.g. mode 0640 or 0604.
    if (info.st_mode & (S_IRWXG | S_IRWXO)) {
        ::close(fd);
        return QStringLiteral("Файл ключа %1 не принят: его могли прочитать или изменить и другие учетные записи (%2)")
            .arg(path, Global::ownershipText(info));
    }
    const bool read = Global::readAtMost(fd, maxSize, text);
    // errno is saved for the message before close() can change it.
    const int readError = errno;
    ::close(fd);
    return read ? QString() : QStringLiteral("Не удалось прочитать файл ключа %1: %2").arg(path, Global::ownFileRefusal(readError));
}

} // namespace CarriedKeyFile
