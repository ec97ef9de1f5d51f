/*
 * Carries out a client's requests to write a file, remove a file and remove a folder. Each request
 * first passes through holdPath, which switches the thread to the client's file rights (kept in
 * m_peer for the object's lifetime) and then has the client's access rules pin the path. From
 * there every step works through the pinned parent folder's handle and the final name. A link in
 * the final place is found by stat and refused, because it is never followed. Failures are logged
 * and returned as text; success returns empty.
 */
#include "cfilerequests.h"

#include "cpacketfile.h"
#include "cpacketremovedir.h"
#include "cpacketremovefile.h"
#include "cpinnedpath.h"
#include "csecurityclient.h"
#include "folderhandle.h"
#include "global.h"
#include "cpeerlogsummary.h"
#include "globalfiledescriptors.h"
#include "threadcredentials.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void log(const QString& text, int category = 0)
{
    CSecurityClient::log(text, category);
}

QString shown(const QString& path)
{
    return CPeerLogSummary::peerText(path);
}

} // namespace

CFileRequests::CFileRequests(const CSecurityClient& client)
    : m_client(client)
{
}

CFileRequests::~CFileRequests() = default;

QString CFileRequests::holdPath(const QString& path, CPinnedPath* pinned)
{
    QString refusal;
    // The thread takes the client's rights before the hold, so even the walk to the path runs with
    // them. A refusal from actAsPeer is returned as it is; one from the hold goes through
    // logRefusal.
    m_peer = m_client.actAsPeer(&refusal);
    if (!m_peer)
        return refusal;
    refusal = m_client.access().hold(path, pinned);
    if (!refusal.isEmpty())
        m_client.logRefusal(refusal);
    return refusal;
}

QString CFileRequests::unreachable(const QString& path, const QString& failure, int error) const
{
    // A link on the way is answered with the same denial as a path outside the tree.
    if (error == ELOOP) {
        const QString refusal = CPeerAccess::denial(path);
        m_client.logRefusal(refusal);
        return refusal;
    }
    // The answer is the failure text, then ". ", then the system's text for the error number.
    const QString result = QStringLiteral("%1. %2").arg(failure, qt_error_string(error));
    log(QStringLiteral("%1: %2").arg(shown(path), result));
    return result;
}

QString CFileRequests::writeFile(const CPacketFile& packet)
{
    log(QStringLiteral("Запись файла %1").arg(shown(packet.path)), Global::IpcSecurityDaemonCategory);
    CPinnedPath pinned;
    QString result = holdPath(packet.path, &pinned);
    if (!result.isEmpty())
        return result;
    // Missing folders on the way are made for the client's account. errno is read right after a
    // failure.
    const Platform::FolderHandle folder = pinned.makeFolder(m_client.access().userId());
    if (!folder.isOpen())
        return unreachable(packet.path, QStringLiteral("Не удалось создать путь до файла"), errno);
    struct stat target {};
    // A link in the file's place is refused rather than replaced.
    if (folder.stat(pinned.name(), &target) && S_ISLNK(target.st_mode))
        return unreachable(packet.path, QString(), ELOOP);
    // The data goes to "<name>.new" first and replaces the file only once it is complete. Any
    // leftover .new file is removed first.
    const QByteArray newName = pinned.name() + QByteArrayLiteral(".new");
    folder.remove(newName);
    QFile file;
    // The file starts readable and writable by its owner only, until givePeer sets the configured
    // mode.
    const int fd = folder.createFile(newName, S_IRUSR | S_IWUSR);
    if (fd < 0 || !file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        const QString error = qt_error_string(errno);
        if (fd >= 0)
            ::close(fd);
        log(QStringLiteral("Не удалось открыть файл %1.new для записи. %2").arg(shown(packet.path), error));
        return QStringLiteral("Не удалось открыть файл для записи. %1").arg(error);
    }
    const qint64 written = file.write(packet.contents);
    // fsync forces the data to disk before the replace.
    const bool flushed = file.flush() && ::fsync(fd) == 0;
    const bool owned = givePeer(fd, pinned.group());
    // errno is saved right after givePeer, before close can change it. It describes the failure
    // only when owned is false.
    const QString ownerError = qt_error_string(errno);
    file.close();
    if (written == packet.contents.size() && flushed && owned)
        return Global::safeReplaceAt(folder, QFile::decodeName(newName), QFile::decodeName(pinned.name()));
    if (!owned) {
        result = QStringLiteral("Не удалось передать файл пользователю. %1").arg(ownerError);
        log(QStringLiteral("%1: %2").arg(shown(packet.path), result));
    } else {
        result = QStringLiteral("Не удалось записать данные в файл");
        log(QStringLiteral("%1. Записано %2 из %3").arg(result).arg(written).arg(packet.contents.size()));
    }
    // After any failure the partial .new file is removed, and the target is left untouched.
    if (!folder.remove(newName))
        log(QStringLiteral("Ошибка удаления файла %1.new").arg(shown(packet.path)));
    return result;
}

bool CFileRequests::givePeer(int fileDescriptor, gid_t group) const
{
    return Platform::FolderHandle::setOwnerOf(fileDescriptor, m_client.access().userId(), group)
        && Platform::FolderHandle::setModeOf(fileDescriptor, Global::modeFromPermissions(Global::configuredFilePermissions()));
}

QString CFileRequests::removeFile(const CPacketRemoveFile& packet)
{
    log(QStringLiteral("Удаление файла %1").arg(shown(packet.path)), Global::IpcSecurityDaemonCategory);
    CPinnedPath pinned;
    const QString refusal = holdPath(packet.path, &pinned);
    if (!refusal.isEmpty())
        return refusal;
    const Platform::FolderHandle folder = pinned.folder();
    struct stat target {};
    // A missing parent folder or a missing file means there is nothing to remove, and counts as
    // success.
    if (!folder.isOpen() && errno == ENOENT)
        return QString();
    if (!folder.isOpen())
        return unreachable(packet.path, QStringLiteral("Не удалось удалить файл"), errno);
    if (!folder.stat(pinned.name(), &target))
        return QString();
    if (S_ISLNK(target.st_mode))
        return unreachable(packet.path, QString(), ELOOP);
    // One further attempt is made when the first removal fails.
    if (folder.remove(pinned.name()) || folder.remove(pinned.name()))
        return QString();
    const QString error = qt_error_string(errno);
    log(QStringLiteral("Не удалось удалить файл %1. %2").arg(shown(packet.path), error));
    return QStringLiteral("Не удалось удалить файл. %1").arg(error);
}

// The folder goes entry by entry through descriptors: a link met anywhere below is
// removed itself, never followed.
QString CFileRequests::removeDir(const CPacketRemoveDir& packet, const std::function<bool()>& goOn)
{
    log(QStringLiteral("Удаление каталога %1").arg(shown(packet.path)), Global::IpcSecurityDaemonCategory);
    CPinnedPath pinned;
    const QString refusal = holdPath(packet.path, &pinned);
    if (!refusal.isEmpty())
        return refusal;
    const QString result = QStringLiteral("Не удалось удалить каталог %1").arg(shown(packet.path));
    const Platform::FolderHandle folder = pinned.folder();
    struct stat target {};
    if (!folder.isOpen() && errno == ENOENT)
        return QString();
    if (!folder.isOpen())
        return unreachable(packet.path, result, errno);
    // A name that is neither a folder nor a link is left alone and answered with success.
    if (!folder.stat(pinned.name(), &target) || (!S_ISDIR(target.st_mode) && !S_ISLNK(target.st_mode)))
        return QString();
    if (S_ISLNK(target.st_mode))
        return unreachable(packet.path, QString(), ELOOP);
    if (folder.removeTree(pinned.name(), goOn))
        return QString();
    // ENAMETOOLONG means the tree runs deeper than MaxRemovalDepth, so the answer names that
    // limit.
    if (errno == ENAMETOOLONG) {
        const QString tooDeep =
            QStringLiteral("%1: вложенность каталогов больше %2").arg(result).arg(Platform::FolderHandle::MaxRemovalDepth);
        log(tooDeep);
        return tooDeep;
    }
    // A removal stopped by goOn (ECANCELED) is not retried; any other failure gets one more
    // attempt.
    if (errno != ECANCELED && folder.removeTree(pinned.name(), goOn))
        return QString();
    log(QStringLiteral("%1. %2").arg(result, qt_error_string(errno)));
    return result;
}

