#include "cverifiedlength.h"

#include "cormixmessage.h"
#include "ctransmitinfo.h"
#include "folderhandle.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globaldebug.h"
#include "globalformat.h"
#include "messagestore.h"
#include "storefile.h"

#include <QDataStream>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const qint32 FormatVersion = 1;
const QString Source = QStringLiteral("CVerifiedLength");

void log(const QString& text)
{
    Global::debug(Source, text, Global::AlwaysCategory);
}

// The folder "files" of the message, reached without following a link.
Platform::FolderHandle attachmentsFolder(const QDir& messageDir)
{
    return Global::openDataFolder(QDir(messageDir.absoluteFilePath(QStringLiteral("files"))));
}

// The attachment's size on the disk, or -1 when it is not there.
qint64 fileSize(const Platform::FolderHandle& files, const QString& name)
{
    struct stat info {};
    if (!files.isOpen() || !files.stat(QFile::encodeName(name), &info))
        return -1;
    return info.st_size;
}

// Cuts the file to size and flushes it: false when it cannot be.
bool truncate(const Platform::FolderHandle& files, const QByteArray& name, qint64 size)
{
    const int fd = Global::openRegularFile(files, name, O_RDWR);
    if (fd < 0)
        return false;
    const bool cut = ::ftruncate(fd, size) == 0 && ::fdatasync(fd) == 0;
    ::close(fd);
    return cut;
}

// A part left by an older version: its transfer record is missing or carries no time.
// One that cannot be read tells nothing either way.
bool leftByOlderVersion(const QDir& dir)
{
    CTransmitInfo owner;
    if (owner.load(dir).isEmpty())
        return !owner.dateTime.isValid();
    struct stat entry {};
    return !Global::entryStatus(dir.absoluteFilePath(TransmitInfoFileName), &entry);
}

// The record of a part that no count keeps is written unflushed: a power loss may leave
// it empty. Nothing of such a part was ever to be kept. False when it could not go.
bool removeUnreadablePart(const QDir& dir)
{
    if (!CVerifiedLength::removePart(dir)) {
        log(QStringLiteral("Не удалось удалить принимаемое сообщение %1 с нечитаемой записью").arg(dir.absolutePath()));
        return false;
    }
    log(QStringLiteral("Удалено принимаемое сообщение %1: его запись не читается, и ни одна проверка хешей не подтвердила ее")
            .arg(dir.absolutePath()));
    return true;
}

} // namespace

QString CVerifiedLength::save(const QDir& dir, const Platform::FolderHandle* folder) const
{
    return StoreFile::save(dir.absoluteFilePath(VerifiedLengthFileName), Source,
                           QStringLiteral("Ошибка сохранения длины проверенных данных принимаемого сообщения. %1"),
                           [this](QDataStream& out) { out << FormatVersion << messageId << verified; }, folder);
}

bool CVerifiedLength::load(const QDir& dir)
{
    bool found = false;
    const QString error = StoreFile::load(dir.absoluteFilePath(VerifiedLengthFileName), Source,
                                          QStringLiteral("Ошибка загрузки длины проверенных данных принимаемого сообщения. %1"),
                                          [this, &found](const QByteArray& bytes) {
                                              QDataStream in(bytes);
                                              qint32 version = 0;
                                              in >> version >> messageId >> verified;
                                              found = in.status() == QDataStream::Ok && version == FormatVersion && verified >= 0;
                                              return found ? QString() : QStringLiteral("Файл поврежден");
                                          });
    return error.isEmpty() && found;
}

bool CVerifiedLength::remove(const QDir& dir, const Platform::FolderHandle* folder)
{
    if (folder)
        return folder->remove(QFile::encodeName(VerifiedLengthFileName));
    return Global::removeFile(dir.absoluteFilePath(VerifiedLengthFileName));
}

void CVerifiedLength::markReception(CTransmitInfo& owner)
{
    owner.dateTime = QDateTime::currentDateTimeUtc();
}

bool CVerifiedLength::removePart(const QDir& dir)
{
    return Global::removeTree(dir.absolutePath());
}

qint64 CVerifiedLength::heldBytes(const CMessage& message)
{
    const Platform::FolderHandle files = attachmentsFolder(message.dir());
    qint64 held = 0;
    for (const MessageAttach& attach : message.attachments) {
        const qint64 size = qMax<qint64>(0, fileSize(files, attach.name));
        held += qMin(size, attach.storedSize);
        if (size < attach.storedSize)
            break;
    }
    return held;
}

CVerifiedLength::Cut CVerifiedLength::cutBack(const CMessage& message, qint64 verified)
{
    Cut cut;
    const Platform::FolderHandle files = attachmentsFolder(message.dir());
    if (!files.isOpen())
        return cut; // no attachment has begun
    qint64 left = verified;
    for (const MessageAttach& attach : message.attachments) {
        const qint64 keep = qBound<qint64>(0, left, attach.storedSize);
        left -= keep;
        const qint64 size = fileSize(files, attach.name);
        if (size <= keep)
            continue;
        const QByteArray name = QFile::encodeName(attach.name);
        if (keep > 0 && truncate(files, name, keep)) {
            cut.bytes += size - keep;
            ++cut.files;
            continue;
        }
        if (keep > 0)
            cut.error = QStringLiteral("Не удалось обрезать вложение '%1' до %2 байт: оно удаляется").arg(attach.name).arg(keep);
        if (!files.remove(name)) {
            cut.error = QStringLiteral("Не удалось удалить вложение '%1' с непроверенными данными").arg(attach.name);
            continue;
        }
        cut.bytes += size;
        ++cut.files;
    }
    return cut;
}

bool CVerifiedLength::keepVerifiedPart(const QDir& dir, QString* olderPart)
{
    olderPart->clear();
    COrmixMessage message;
    struct stat entry {};
    const bool marked = Global::entryStatus(dir.absoluteFilePath(VerifiedLengthFileName), &entry);
    // Only a record that is there and unreadable is what a power loss leaves of an
    // unflushed one; a folder without it stays for the operator, as before.
    struct stat info {};
    if (!message.load(dir).isEmpty())
        return marked || !Global::entryStatus(dir.absoluteFilePath(MessageInfoFileName), &info) || !removeUnreadablePart(dir);
    CVerifiedLength record;
    if (marked && entry.st_size > 0 && record.load(dir) && record.messageId == message.messageId) {
        const Cut cut = cutBack(message, record.verified);
        if (!cut.error.isEmpty())
            log(QStringLiteral("%1 (каталог %2)").arg(cut.error, dir.absolutePath()));
        if (cut.bytes > 0)
            log(QStringLiteral("Данные принимаемого сообщения %1 (id: %2), не прошедшие проверку хешей, отброшены: %3")
                    .arg(dir.absolutePath(), message.messageId,
                         Global::countOf(cut.bytes, QStringLiteral("байт"), QStringLiteral("байта"), QStringLiteral("байт"))));
        return true;
    }
    // An older version kept no record of what was checked: none of its bytes can be trusted.
    const bool older = !marked && leftByOlderVersion(dir);
    if (!removePart(dir)) {
        log(QStringLiteral("Не удалось удалить принимаемое сообщение %1, не прошедшее проверку хешей").arg(dir.absolutePath()));
        return false;
    }
    log(QStringLiteral("Удалено принимаемое сообщение %1 (id: %2): ни одна проверка хешей не подтвердила его запись")
            .arg(dir.absolutePath(), message.messageId));
    if (older)
        *olderPart = QStringLiteral("Часть сообщения с id '%1' (отправитель '%2') была принята прежней версией программы, не записывавшей "
                                    "объем данных, подтвержденный проверкой хешей: она удалена, и сообщение будет принято заново")
                         .arg(message.messageId, message.sender);
    return false;
}
