/*
 * Keeps the relay's small records as whole files in one folder under the run directory, reached
 * through a folder descriptor that is refused when the folder grants any group or other
 * permission. Each of read, write and remove opens that folder afresh through openFolder, and only
 * write may create run/ and the relay folder. readTable and writeTable frame a record as magic,
 * version and count, then entries that the caller streams. underLock runs a caller's whole
 * read-change-write under the settings folder's lock.
 */
#include "crelayrecord.h"

#include "cfolderlock.h"
#include "folderhandle.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globalpaths.h"

#include <QDataStream>
#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray FolderName = QByteArrayLiteral("ormixRelay");
// The largest record readTable reads: 4 << 20 is 4 194 304 bytes (4 MiB).
const qint64 MaxTableSize = 4 << 20;

QString folderPath()
{
    return Global::runDir().absoluteFilePath(QString::fromLatin1(FolderName));
}

// The relay's folder, only when no account but its owner (and root) may enter it.
// Closed with *error when it cannot be used; closed and no error when it is missing
// and make is false.
Platform::FolderHandle openFolder(bool make, struct stat* info, QString* error)
{
    Platform::FolderHandle run = Global::openFolderAt(Global::runDir().absolutePath());
    // Only when the run folder is missing (ENOENT) and make is set is it created under the root
    // folder, mode 0755.
    if (!run.isOpen() && errno == ENOENT && make)
        run = Global::openFolderAt(Global::rootDir().absolutePath()).makeFolder(QByteArrayLiteral("run"), 0755);
    Platform::FolderHandle folder = run.isOpen() ? run.folder(FolderName) : Platform::FolderHandle();
    // A missing relay folder is not an error: with make false the closed handle goes back with
    // *error untouched, which callers read as "no record".
    if (!folder.isOpen() && errno == ENOENT) {
        if (!make)
            return folder;
        folder = run.makeFolder(FolderName, S_IRWXU);
    }
    // stat fills *info, which write later uses for the folder owner's uid.
    if (!folder.isOpen() || !folder.stat(info)) {
        *error = QStringLiteral("Каталог %1 недоступен: %2").arg(folderPath(), qt_error_string(errno));
        return Platform::FolderHandle();
    }
    // Any group or other bit refuses the folder: for example, mode 0750 is refused and 0700 is
    // accepted.
    if (info->st_mode & (S_IRWXG | S_IRWXO)) {
        *error = QStringLiteral("Каталог %1 открыт не только root и учетной записи ormixRelay (%2)")
                     .arg(folderPath(), Global::ownershipText(*info));
        return Platform::FolderHandle();
    }
    return folder;
}

} // namespace

QString CRelayRecord::path(const QByteArray& name)
{
    return QDir(folderPath()).absoluteFilePath(QString::fromLatin1(name));
}

bool CRelayRecord::read(const QByteArray& name, qint64 maxSize, QByteArray* content, QString* error)
{
    content->clear();
    struct stat info {};
    const Platform::FolderHandle folder = openFolder(false, &info, error);
    // A closed folder with an empty error means the folder is missing, which reads as no record:
    // true with empty content.
    if (!folder.isOpen())
        return error->isEmpty();
    QString refusal;
    // refusal is set when the file was reached but not accepted; otherwise errno tells why the
    // read failed.
    if (Global::readOwnFile(folder, name, maxSize, content, nullptr, &refusal))
        return true;
    // A missing file is no record: true, and content stays empty.
    if (errno == ENOENT)
        return true;
    *error = QStringLiteral("Не удалось прочитать %1: %2").arg(path(name), refusal.isEmpty() ? qt_error_string(errno) : refusal);
    return false;
}

QString CRelayRecord::write(const QByteArray& name, const QByteArray& content)
{
    struct stat info {};
    QString error;
    const Platform::FolderHandle folder = openFolder(true, &info, &error);
    if (!folder.isOpen())
        return error;
    Global::WholeFile how;
    how.place = Global::WholeFile::Replace;
    how.mode = S_IRUSR | S_IWUSR;
    // Root's record is the relay's to read.
    if (geteuid() == 0 && info.st_uid != 0)
        how.owner = info.st_uid;
    how.flush = true;
    Global::WholeFile::Step failedAt = Global::WholeFile::Opening;
    const QString failure = Global::writeFileAt(folder, path(name), content, how, &failedAt);
    if (!failure.isEmpty())
        return QStringLiteral("Не удалось записать %1: %2").arg(path(name), failure);
    // Syncs the folder as well, so the name of the finished file is flushed along with its data;
    // the sync's result is not checked.
    folder.sync();
    return QString();
}

QString CRelayRecord::remove(const QByteArray& name)
{
    struct stat info {};
    QString error;
    const Platform::FolderHandle folder = openFolder(false, &info, &error);
    // With make false, a missing folder gives a closed handle and an empty error, so removing from
    // a missing folder returns success.
    if (!folder.isOpen())
        return error;
    if (folder.remove(name)) {
        folder.sync(); // what the record said must not come back after a power loss
        return QString();
    }
    return QStringLiteral("Не удалось удалить %1: %2").arg(path(name), qt_error_string(errno));
}

bool CRelayRecord::readTable(const QByteArray& name, quint32 magic, qint32 version, const QString& what,
                             const std::function<bool(QDataStream&)>& readEntry, QString* error)
{
    QByteArray bytes;
    if (!read(name, MaxTableSize, &bytes, error))
        return false;
    // No record, or an empty one, is an empty table; readEntry is never called.
    if (bytes.isEmpty())
        return true;
    QDataStream in(bytes);
    quint32 foundMagic = 0;
    qint32 foundVersion = 0;
    qint32 count = -1;
    in >> foundMagic >> foundVersion >> count;
    bool valid = foundMagic == magic && foundVersion == version && count >= 0;
    // The loop stops at the first entry that readEntry rejects or that runs the stream short.
    for (qint32 i = 0; valid && i < count; ++i)
        valid = readEntry(in) && in.status() == QDataStream::Ok;
    // atEnd refuses trailing bytes: a record saying count 2 that holds three entries is reported
    // as damaged.
    if (valid && in.status() == QDataStream::Ok && in.atEnd())
        return true;
    *error = QStringLiteral("%1 %2 поврежден или другой версии").arg(what, path(name));
    return false;
}

QString CRelayRecord::writeTable(const QByteArray& name, quint32 magic, qint32 version, int count,
                                 const std::function<void(QDataStream&)>& writeEntries)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The count goes before the entries, so writeEntries must write exactly count entries, or
    // readTable refuses the record.
    out << magic << version << qint32(count);
    writeEntries(out);
    return write(name, bytes);
}

QString CRelayRecord::underLock(const std::function<QString()>& change)
{
    const Platform::FolderHandle settings = Global::openFolderAt(Global::settingsDir().absolutePath());
    // The lock is held while change runs and is released when the function returns.
    const CFolderLock lock(settings);
    return change();
}
