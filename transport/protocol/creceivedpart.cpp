#include "creceivedpart.h"

#include "_ctransportipcproxy.h"
#include "cabstractmanagerowner.h"
#include "cdaemonlocker.h"
#include "ctransferhost.h"
#include "cverifiedlength.h"
#include "filesync.h"
#include "global.h"
#include "globalfiledescriptors.h"
#include "globalformat.h"
#include "messagestore.h"

#include <sys/stat.h>

namespace {

// Checked bytes of a whole message worth a flush of their record before it is placed.
const qint64 UnrecordedTail = 1 << 20;

QString filesPath(const QDir& folder)
{
    return folder.absoluteFilePath(QStringLiteral("files"));
}

QString bytesText(qint64 bytes)
{
    return Global::countOf(bytes, QStringLiteral("байт"), QStringLiteral("байта"), QStringLiteral("байт"));
}

} // namespace

CReceivedPart::CReceivedPart(CTransferHost& host, CAbonentQueues* queues, CAbstractManagerOwner* owner)
    : m_host(host)
    , m_queues(queues)
    , m_owner(owner)
{
}

void CReceivedPart::begin(const CAbonentQueues::TransmitMessagePtr& message)
{
    clear();
    m_message = message;
}

// A part is resumed only by the peer it came from, so that no byte of another's message
// joins it: that peer's name stands in the part's transfer record from its first byte
// on. A part without one (left by an older version) goes to the first peer to resume it.
bool CReceivedPart::resume(const CAbonentQueues::TransmitMessagePtr& held)
{
    clear();
    const QString peer = m_host.peerFilteredName();
    const COrmixMessage& message = held->message;
    QString loadError;
    QString saveError;
    QStringList owners;
    {
        CDaemonLocker lock(m_owner->mutex());
        CTransmitInfo& info = held->transmitInfo;
        if (info.infos().isEmpty())
            loadError = ownerLoadFailure(info, message.dir(), message.messageId);
        if (info.infos().isEmpty()) {
            info.messageId = message.messageId;
            info.addInfo(peer, 0, CTransmitInfo::Info::NotTransmitted);
            saveError = info.save(message.dir());
        }
        if (!info.info(peer)) {
            for (const CTransmitInfo::Info* entry : info.infos())
                owners << entry->receiver;
        }
    }
    if (!loadError.isEmpty())
        m_host.log(loadError, CTransferHost::ErrorCategory);
    if (!saveError.isEmpty())
        m_host.log(QStringLiteral("Не удалось сохранить прогресс получения сообщения %1 (id: %2). %3")
                       .arg(message.dir().absolutePath(), message.messageId, saveError),
                   CTransferHost::ErrorCategory);
    if (!owners.isEmpty()) {
        m_host.report(QStringLiteral("Часть сообщения с id '%1' принята от абонента '%2'; абонент '%3' не может продолжить ее прием")
                          .arg(message.messageId, owners.join(QStringLiteral("', '")), m_host.peerName()),
                      CTransferHost::ErrorCategory, CAbstractManagerOwner::WorkLogWarning);
        return false;
    }
    m_message = held;
    // Every end of a reception left only checked bytes behind.
    m_recordVerified = true;
    m_verifiedBytes = CVerifiedLength::heldBytes(message);
    return true;
}

// Reads the part's transfer record into info: the error for the log, or empty. A
// missing or unusable record leaves info empty.
QString CReceivedPart::ownerLoadFailure(CTransmitInfo& info, const QDir& folder, const QString& id)
{
    if (!folder.exists(TransmitInfoFileName))
        return QString();
    QString error = info.load(folder);
    if (error.isEmpty() && info.messageId != id)
        error = QStringLiteral("Идентификатор '%1' не совпадает с идентификатором сообщения '%2'").arg(info.messageId, id);
    if (error.isEmpty())
        return QString();
    info.internalClear();
    return QStringLiteral("Не удалось прочесть, от кого принята часть сообщения %1: %2").arg(folder.absolutePath(), error);
}

void CReceivedPart::clear()
{
    m_file.close();
    m_files = Platform::FolderHandle();
    m_folder = Platform::FolderHandle();
    m_message.clear();
    m_filePath.clear();
    m_fileSize = 0;
    m_startSize = 0;
    m_expectedSize = 0;
    m_nextAttach = 0;
    m_wholeBytes = 0;
    m_recordVerified = false;
    m_verifiedBytes = 0;
    m_recordsOnDisk = false;
}

// The part's folders, reached from the data folder once for all its files.
void CReceivedPart::holdFolders()
{
    if (!m_folder.isOpen())
        m_folder = Global::openDataFolder(m_message->message.dir());
    if (m_folder.isOpen() && !m_files.isOpen())
        m_files = m_folder.folder(QByteArrayLiteral("files"));
}

CReceivedPart::Request CReceivedPart::nextRequest()
{
    Request request;
    const COrmixMessage& message = m_message->message;
    const QDir folder = message.dir();
    m_file.close();
    m_fileSize = 0;
    for (; m_nextAttach < message.attachments.size(); ++m_nextAttach) {
        const MessageAttach& attach = message.attachments.at(m_nextAttach);
        const QString path = filesPath(folder) + QLatin1Char('/') + attach.name;
        const QByteArray name = QFile::encodeName(attach.name);
        // Of the entry itself: what is not a regular file there goes as a name and comes anew.
        struct stat file {};
        holdFolders();
        const bool exists = m_files.isOpen() && m_files.stat(name, &file);
        if (!exists) {
            bool modeSet = false;
            if (m_folder.isOpen() && !m_files.isOpen())
                m_files = Global::makeFolderAt(m_folder, QByteArrayLiteral("files"), filesPath(folder),
                                               Global::configuredDirPermissions(), &modeSet);
        } else if (!S_ISREG(file.st_mode) || file.st_size > attach.storedSize) {
            if (S_ISREG(file.st_mode))
                m_host.log(QStringLiteral("Вложение '%1' сообщения %2 (id: %3) весит %4 больше чем должен %5. ")
                               .arg(attach.name, folder.absolutePath(), message.messageId, QString::number(file.st_size),
                                    QString::number(attach.storedSize)),
                           CTransferHost::ErrorCategory);
            else
                m_host.log(QStringLiteral("На месте вложения '%1' сообщения %2 (id: %3) не обычный файл (%4): удаляется только имя")
                               .arg(attach.name, folder.absolutePath(), message.messageId, Global::entryKind(file.st_mode)),
                           CTransferHost::ErrorCategory);
            if (!m_files.removeTree(name) && !m_files.removeTree(name))
                m_host.log(QStringLiteral("Не удалось удалить неправильный файл вложения '%1' сообщения %2 (id: %3). %4")
                               .arg(attach.name, folder.absolutePath(), message.messageId, qt_error_string(errno)),
                           CTransferHost::ErrorCategory);
        } else if (file.st_size < attach.storedSize) {
            request.position = file.st_size;
        } else {
            m_wholeBytes += file.st_size;
            continue;
        }
        request.name = attach.name;
        request.size = attach.storedSize;
        m_filePath = path;
        if (openAttachment(request, name, exists))
            m_expectedSize = attach.storedSize;
        break;
    }
    request.whole = m_wholeBytes;
    return request;
}

// Opens the attachment for appending at the request's position, which must be its size.
bool CReceivedPart::openAttachment(Request& request, const QByteArray& name, bool existed)
{
    const QString openError = m_files.isOpen()
        ? Global::openRegularFile(m_file, m_files, name, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)
        : qt_error_string(errno);
    if (!openError.isEmpty()) {
        request.writing = true;
        request.error = (existed ? QStringLiteral("Не удалось открыть файл вложения '%1' для дозаписи. %2. Отправка пакета с внутренней ошибкой.")
                                 : QStringLiteral("Не удалось открыть файл вложения для записи '%1'. %2. Отправка пакета с внутренней ошибкой."))
                            .arg(m_filePath, openError);
        return false;
    }
    if (!existed)
        Global::setFilePermissions(m_file.handle(), m_filePath);
    m_fileSize = m_file.size();
    m_startSize = m_fileSize;
    if (m_fileSize == request.position)
        return true;
    request.error = QStringLiteral("Не удалось сменить позицию в файле '%1' на %2. Размер файла %3. %4. Отправка пакета с внутренней ошибкой.")
                        .arg(m_filePath, QString::number(request.position), QString::number(m_fileSize), QStringLiteral("Файл изменился"));
    m_file.close();
    return false;
}

QString CReceivedPart::append(const QByteArray& bytes, qint64* written, bool* past)
{
    *written = 0;
    // A part past the announced size would only fill the disk; the next attempt resumes.
    *past = m_fileSize + bytes.size() > m_expectedSize;
    if (*past)
        return QStringLiteral("Часть вложения '%1' выходит за ожидаемый размер %2. Отправка пакета с внутренней ошибкой.")
            .arg(m_filePath, QString::number(m_expectedSize));
    const qint64 offset = m_file.pos();
    *written = qMax<qint64>(0, m_file.write(bytes));
    m_fileSize += *written;
    if (*written != bytes.size())
        return QStringLiteral("Не удалось записать часть вложения в файл '%1'. %2. Отправка пакета с внутренней ошибкой.")
            .arg(m_filePath, m_file.errorString());
    FileSync::startWriteback(m_file, offset, *written);
    return QString();
}

// The folder entry that names the file goes with the folder, before the folder is placed.
QString CReceivedPart::endAttachment(bool* writing)
{
    *writing = !FileSync::syncFile(m_file);
    if (*writing)
        return QStringLiteral("Не удалось записать часть вложения в файл '%1'. %2. Отправка пакета с внутренней ошибкой.")
            .arg(m_filePath, m_file.errorString());
    const qint64 size = m_file.size();
    if (size == m_expectedSize) {
        m_file.close();
        return QString();
    }
    // The parts began elsewhere than the file ended: none of them is kept.
    const COrmixMessage& message = m_message->message;
    const QString name = QFileInfo(m_filePath).fileName();
    const bool cut = m_file.resize(m_startSize) && FileSync::syncFile(m_file);
    m_file.close();
    m_verifiedBytes = qMin(m_verifiedBytes, m_wholeBytes + m_startSize);
    saveVerified();
    m_fileSize = m_startSize;
    if (!cut)
        Global::removeFile(m_filePath);
    const QString text = QStringLiteral("Получена последняя часть вложения '%1' в сообщении '%2' (id: %3), однако размер файла '%4' не совпадает "
                                        "с ожидаемым '%5': принятые части отброшены, вложение будет принято заново с позиции %6")
                             .arg(name, message.dir().absolutePath(), message.messageId, QString::number(size),
                                  QString::number(m_expectedSize), QString::number(cut ? m_startSize : 0));
    m_host.workLog(CAbstractManagerOwner::WorkLogWarning, text);
    return text;
}

// The bytes are on the disk before the record that counts them: a killed daemon never
// keeps more than was checked. The check that comes with a whole message's transit
// information is recorded only when it covers much: the message is placed at once, and
// a kill in between costs a small message its resend, not a flush.
void CReceivedPart::keepVerified(bool waiting)
{
    const qint64 held = m_wholeBytes + m_fileSize;
    if (m_recordVerified && held == m_verifiedBytes)
        return;
    const qint64 newlyVerified = held - (m_recordVerified ? m_verifiedBytes : 0);
    const COrmixMessage& message = m_message->message;
    // The operator hears of the message once its record is known to be the sender's.
    if (!m_recordVerified && !message.attachments.isEmpty())
        emit _CTransportIpcProxy::instance()->newMessage(MessageDirIncomplete, message.dir().absolutePath());
    m_recordVerified = true;
    m_verifiedBytes = held;
    if (waiting && newlyVerified < UnrecordedTail)
        return;
    if (m_file.isOpen() && !FileSync::syncFile(m_file)) {
        m_host.log(QStringLiteral("Не удалось сбросить на диск вложение '%1'. %2").arg(m_filePath, m_file.errorString()),
                   CTransferHost::ErrorCategory);
        return;
    }
    saveVerified();
}

// A count keeps the part past its reception: its record and owner, written unflushed,
// go to the disk before the first.
void CReceivedPart::saveVerified()
{
    CVerifiedLength record;
    record.messageId = m_message->message.messageId;
    record.verified = m_verifiedBytes;
    holdFolders();
    if (!m_recordsOnDisk && m_folder.isOpen()) {
        for (const QString& name : { MessageInfoFileName, TransmitInfoFileName }) {
            if (!FileSync::syncFileAt(m_folder, QFile::encodeName(name)))
                m_host.log(QStringLiteral("Не удалось сбросить на диск файл '%1' принимаемого сообщения %2. %3")
                               .arg(name, m_message->message.dir().absolutePath(), qt_error_string(errno)),
                           CTransferHost::ErrorCategory);
        }
        m_recordsOnDisk = true;
    }
    record.save(m_message->message.dir(), m_folder.isOpen() ? &m_folder : nullptr);
}

bool CReceivedPart::dropUnverified(qint64* cut)
{
    *cut = 0;
    m_file.close();
    if (!m_recordVerified) {
        dropWhole();
        return false;
    }
    const CVerifiedLength::Cut dropped = CVerifiedLength::cutBack(m_message->message, m_verifiedBytes);
    if (!dropped.error.isEmpty())
        m_host.log(dropped.error, CTransferHost::ErrorCategory);
    *cut = dropped.bytes;
    if (dropped.files > 0)
        m_host.workLog(CAbstractManagerOwner::WorkLogWarning,
                       QStringLiteral("Данные, пришедшие после последней успешной проверки хешей, отброшены: %1 в %2; "
                                      "они будут приняты заново")
                           .arg(bytesText(dropped.bytes),
                                Global::countOf(dropped.files, QStringLiteral("принимаемом вложении"),
                                                QStringLiteral("принимаемых вложениях"), QStringLiteral("принимаемых вложениях"))));
    return true;
}

// No check covered the record: nothing of the message stays, and the peer sends it
// whole again. The operator never heard of it.
void CReceivedPart::dropWhole()
{
    const COrmixMessage& message = m_message->message;
    m_host.workLog(CAbstractManagerOwner::WorkLogWarning,
                   QStringLiteral("Принятые данные сообщения с id '%1' отброшены: ни одна проверка хешей не подтвердила его запись; "
                                  "оно будет принято заново")
                       .arg(message.messageId));
    if (!CVerifiedLength::removePart(message.dir()))
        m_host.log(QStringLiteral("Не удалось удалить каталог принимаемого сообщения %1").arg(message.dir().absolutePath()),
                   CTransferHost::ErrorCategory);
    {
        CDaemonLocker lock(m_owner->mutex());
        m_queues->removeIncompleteMessage(m_message);
    }
    clear();
}

QString CReceivedPart::unverifiedReason()
{
    if (!m_message)
        return QStringLiteral("часть сообщения не принята");
    const COrmixMessage& message = m_message->message;
    holdFolders();
    for (const MessageAttach& attach : message.attachments) {
        struct stat file {};
        const qint64 size = m_files.isOpen() && m_files.stat(QFile::encodeName(attach.name), &file) && S_ISREG(file.st_mode)
            ? qint64(file.st_size)
            : -1;
        if (size != attach.storedSize)
            return QStringLiteral("вложение '%1' размером %2 вместо %3").arg(attach.name).arg(size).arg(attach.storedSize);
    }
    const qint64 total = attachmentsSize();
    if (!m_recordVerified || m_verifiedBytes != total)
        return QStringLiteral("проверкой хешей подтверждено %1 из %2")
            .arg(bytesText(m_recordVerified ? m_verifiedBytes : 0), bytesText(total));
    return QString();
}

qint64 CReceivedPart::attachmentsSize() const
{
    qint64 total = 0;
    for (const MessageAttach& attach : m_message->message.attachments)
        total += attach.storedSize;
    return total;
}
