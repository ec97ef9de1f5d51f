/*
 * Writes and reads the record of a message, kept in MessageInfoFileName inside the message folder.
 * The record holds the common fields, the receivers, the attachment list and then whatever
 * toDataStream adds, serialized with QDataStream and compressed with qCompress. save stamps the
 * creation times and, when the id is empty, makes one whose last digits carry the secrecy level.
 * load reads a local file and readPeerRecord bounds a record received from a peer; both hand the
 * expanded bytes to readRecord, which checks version, counts, level, priority and attachment
 * names. totalSize is the compressed size plus every attachment's stored size, and errors come
 * back as text, success as an empty string.
 */
#include "cmessage.h"

#include "_cfunctiondebug.h"
#include "globaldata.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globalformat.h"
#include "globallevels.h"
#include "globalpaths.h"
#include "storestream.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtEndian>

#include <cerrno>

namespace {

// save writes this first, and readRecord refuses any record whose first field differs before
// reading anything else.
const qint32 FormatVersion = 4;
const int ReservedRecordSize = 4096;

// A file name component of this system's file systems holds at most this many bytes.
const int MaxFileNameBytes = 255;

// True for any character of category Cc, such as newline or tab, which isSafeAttachName rejects in
// a file name.
bool hasControlCharacter(const QString& name)
{
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

// Adds the stored sizes to total. False for a size below 0 or a sum past qint64: such
// a record is damaged.
bool addAttachmentSizes(const QList<MessageAttach>& attachments, qint64* total)
{
    for (const MessageAttach& attach : attachments) {
        // Only storedSize is summed; size is checked for its sign alone.
        if (attach.size < 0 || attach.storedSize < 0 || __builtin_add_overflow(*total, attach.storedSize, total))
            return false;
    }
    return true;
}

// The random part carries the level (CMessage::idLevel).
QString newMessageId(const QDateTime& now, int level)
{
    const quint32 marks = quint32(Global::SecrecyLevelCount);
    // The mask keeps the value within 31 bits, so it prints in at most ten decimal digits.
    quint32 random = QRandomGenerator::global()->generate() & 0x7FFFFFFF;
    // Rounds down to a multiple of marks and adds the level. With four levels, random 1234567 and
    // level 2: 1234567 % 4 is 3, so 1234564 + 2 = 1234566, printed as 0001234566.
    random = random - random % marks + quint32(level) % marks;
    // A fifteen-character time stamp, milliseconds first, followed by the ten zero-padded digits.
    return now.toString(QStringLiteral("zzzssmmhhyyMMdd")) + QStringLiteral("%1").arg(random, 10, 10, QLatin1Char('0'));
}

} // namespace

CMessage::CMessage() = default;

CMessage::CMessage(int type)
    : type(type)
{
}

CMessage::~CMessage() = default;

QString CMessage::save(const QDir& dir)
{
    ORMIX_TRACE;
    // Every save restamps both times, while an id already set is kept.
    created = QDateTime::currentDateTime();
    createdUtc = created.toUTC();
    if (messageId.isEmpty())
        messageId = newMessageId(created, secrecy);

    QByteArray buffer;
    buffer.reserve(ReservedRecordSize);
    QDataStream out(&buffer, QIODevice::WriteOnly);
    // readRecord reads the fields back in this order, so a change here needs the same change there
    // and a new FormatVersion.
    out << FormatVersion << qint32(type) << messageId << qint32(secrecy) << qint8(priority) << created << createdUtc
        << sender << senderFilteredName;
    out << qint32(receivers.size());
    for (const MessageAbonent& receiver : qAsConst(receivers))
        out << receiver.name << receiver.filteredName;
    out << qint32(attachments.size());
    for (const MessageAttach& attach : qAsConst(attachments))
        out << attach.name << attach.note << attach.clientData << attach.size << attach.storedSize;
    toDataStream(out);

    const QByteArray bytes = qCompress(buffer);
    // Starts as the compressed size; the stored sizes of the attachments are added on top.
    totalSize = bytes.size();
    if (!addAttachmentSizes(attachments, &totalSize))
        return QStringLiteral("Недопустимый размер вложения в сообщении %1").arg(messageId);

    if (!Global::makePath(dir))
        return QStringLiteral("Не удалось создать каталог сообщения %1").arg(dir.absolutePath());
    filePath = dir.absoluteFilePath(MessageInfoFileName);
    QFile file;
    const QString openError = Global::openRegularFile(file, filePath, QIODevice::WriteOnly | QIODevice::Truncate);
    if (!openError.isEmpty())
        return QStringLiteral("Не удалось открыть файл сообщения для записи %1 - %2").arg(filePath, openError);
    Global::setFilePermissions(file.handle(), filePath);
    // The flush belongs to the write: a full disk shows only there.
    if (!Global::writeAll(&file, bytes) || !file.flush()) {
        // writeAll can fail without a file error, which is taken as running out of its allotted
        // time, and the two cases get different texts.
        const bool timedOut = file.error() == QFileDevice::NoError;
        const QString error = file.errorString();
        file.close();
        // No partial record is left behind after a failed write.
        Global::removeFile(filePath);
        if (!timedOut)
            return QStringLiteral("Не удалось записать файл сообщения %1. %2.").arg(filePath, error);
        return QStringLiteral("Не удалось записать файл сообщения в отведенное время. %1. %2.").arg(filePath, error);
    }
    return QString();
}

QString CMessage::load(const QDir& dir)
{
    ORMIX_TRACE;
    filePath = dir.absoluteFilePath(MessageInfoFileName);
    QByteArray compressed;
    QString why;
    if (!Global::readWholeFile(filePath, &compressed, &why)) {
        // The folder is looked at only when the read fails.
        const bool missing = errno == ENOENT;
        if (!dir.exists())
            return QStringLiteral("Не удалось зайти в каталог сообщения");
        if (missing)
            return QStringLiteral("Файл сообщения не существует");
        return QStringLiteral("Не удалось открыть файл сообщения для чтения %1 - %2").arg(filePath, why);
    }
    totalSize = compressed.size();
    if (compressed.isEmpty())
        return QStringLiteral("Файл сообщения пуст");
    // An empty result stands for any failure to expand, including a record that expands to
    // nothing.
    const QByteArray bytes = Global::boundedUncompress(compressed);
    if (bytes.isEmpty())
        return QStringLiteral("Не удалось расшифровать сообщение");
    return readRecord(bytes, false);
}

// qCompress puts the expanded size in front: a record that claims more is refused
// before anything is expanded, one that lies is cut at the bound.
QString CMessage::readPeerRecord(const QByteArray& compressed)
{
    totalSize = compressed.size();
    if (compressed.size() < 4)
        return QStringLiteral("Не удалось расшифровать сообщение");
    // qCompress stores the expanded length as four big-endian bytes before the data, so this is
    // read without expanding anything.
    const quint32 claimed = qFromBigEndian<quint32>(compressed.constData());
    if (compressed.size() > MaxPeerRecordSize || claimed > quint32(MaxPeerRecordSize))
        return QStringLiteral("Запись сообщения занимает %1, допустимо не более %2")
            .arg(Global::sizeToString(qMax<qint64>(compressed.size(), claimed)), Global::sizeToString(MaxPeerRecordSize));
    const QByteArray bytes = Global::boundedUncompress(compressed, MaxPeerRecordSize);
    if (bytes.isEmpty())
        return QStringLiteral("Не удалось расшифровать сообщение");
    return readRecord(bytes, true);
}

// fromPeer turns on the receiver and attachment count limits; local records are read without them.
QString CMessage::readRecord(const QByteArray& bytes, bool fromPeer)
{
    QDataStream in(bytes);
    qint32 version = 0;
    in >> version;
    if (version != FormatVersion) {
        return QStringLiteral("Не удалось прочесть сообщение %1 из-за разности версий - %2 отличается от ожидаемой %3")
            .arg(filePath)
            .arg(version)
            .arg(FormatVersion);
    }
    qint32 storedType = 0;
    qint32 storedSecrecy = 0;
    qint8 storedPriority = 0;
    in >> storedType >> messageId >> storedSecrecy >> storedPriority >> StoreStream::dateTime(created)
        >> StoreStream::dateTime(createdUtc) >> sender >> senderFilteredName;
    type = storedType;
    secrecy = storedSecrecy;

    qint32 count = 0;
    in >> count;
    receivers.clear();
    // The claimed count is refused before any entry is read.
    if (fromPeer && count > MaxReceivers)
        return QStringLiteral("В сообщении %1, допустимо не более %2")
            .arg(Global::countOf(count, QStringLiteral("получатель"), QStringLiteral("получателя"), QStringLiteral("получателей")))
            .arg(MaxReceivers);
    StoreStream::readEach(in, count, [&] {
        MessageAbonent receiver;
        in >> receiver.name >> receiver.filteredName;
        // An entry cut short by the end of the stream is dropped; the stream status is checked
        // after both lists.
        if (in.status() == QDataStream::Ok)
            receivers.append(receiver);
    });
    in >> count;
    attachments.clear();
    if (fromPeer && count > MaxAttachments)
        return QStringLiteral("В сообщении %1, допустимо не более %2")
            .arg(Global::countOf(count, QStringLiteral("вложение"), QStringLiteral("вложения"), QStringLiteral("вложений")))
            .arg(MaxAttachments);
    StoreStream::readEach(in, count, [&] {
        MessageAttach attach;
        in >> attach.name >> attach.note >> attach.clientData >> attach.size >> attach.storedSize;
        if (in.status() != QDataStream::Ok)
            return;
        attachments.append(attach);
    });
    const QString damaged = QStringLiteral("Файл сообщения поврежден %1").arg(filePath);
    // addAttachmentSizes adds onto the compressed size that load or readPeerRecord left in
    // totalSize.
    if (in.status() != QDataStream::Ok || !addAttachmentSizes(attachments, &totalSize))
        return damaged;

    // Only levels 0 to 3 are accepted.
    if (secrecy < 0 || secrecy > 3)
        return QStringLiteral("Недопустимый уровень секретности %1 в файле сообщения %2").arg(secrecy).arg(filePath);
    if (storedPriority < PriorityLow || storedPriority > PriorityHigh)
        return QStringLiteral("Недопустимый приоритет %1 в файле сообщения %2").arg(storedPriority).arg(filePath);
    priority = Priority(storedPriority);
    for (const MessageAttach& attach : qAsConst(attachments)) {
        // Each name is checked as a file name before the record is accepted.
        if (!isSafeAttachName(attach.name))
            return QStringLiteral("Недопустимое имя вложения '%1' в файле сообщения %2").arg(attach.name, filePath);
    }

    const QString error = fromDataStream(in);
    if (!error.isEmpty())
        return QStringLiteral("Не удалось прочесть данные сообщения %1: %2").arg(filePath, error);
    // Checked again because fromDataStream may run past the end of the stream without returning an
    // error.
    if (in.status() != QDataStream::Ok)
        return damaged;
    return QString();
}

// A name that comes back unchanged from its file name is the only name of that file, so
// two safe names never share one: a lone surrogate, which the encoding replaces, does not.
bool CMessage::isSafeAttachName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/'))
        || name.contains(QLatin1Char('\\')) || QDir::isAbsolutePath(name) || hasControlCharacter(name))
        return false;
    // The round trip through the local file name encoding catches names it cannot represent, such
    // as a lone surrogate.
    const QByteArray encoded = QFile::encodeName(name);
    // The limit applies to the encoded bytes: a name of 128 characters that take two bytes each
    // encodes to 256 bytes and is refused.
    return encoded.size() <= MaxFileNameBytes && QFile::decodeName(encoded) == name;
}

QDir CMessage::dir() const
{
    return QFileInfo(filePath).absoluteDir();
}

int CMessage::treeLevel() const
{
    // Taken from where the record file lies, unlike secrecy, which the record stores;
    // treeLevelError compares the two.
    return Global::levelOfPath(filePath);
}

int CMessage::idLevel(const QString& messageId)
{
    // A hundred is a multiple of four: the last two digits decide.
    if (messageId.size() < 2 || !messageId.at(messageId.size() - 1).isDigit() || !messageId.at(messageId.size() - 2).isDigit())
        return -1;
    // With four levels, an id ending in 66 gives 66 % 4 = 2; -1 marks an id whose last two
    // characters are not both digits.
    return messageId.rightRef(2).toInt() % Global::SecrecyLevelCount;
}

QString CMessage::treeLevelError() const
{
    const int level = treeLevel();
    if (level < 0)
        return QStringLiteral("Файл сообщения %1 лежит вне каталогов уровней секретности").arg(filePath);
    if (secrecy != level)
        return QStringLiteral("Уровень секретности %1 в файле сообщения %2 не совпадает с уровнем %3 каталога, в котором оно лежит")
            .arg(secrecy)
            .arg(filePath)
            .arg(level);
    return QString();
}

qint64 CMessage::recordSize() const
{
    // Removing the stored attachment sizes leaves the compressed record size.
    qint64 size = totalSize;
    for (const MessageAttach& attach : attachments)
        size -= attach.storedSize;
    return size;
}

QString CMessage::priorityName(Priority priority)
{
    const QStringList names = priorityNames();
    // An out-of-range value gives an empty name.
    return priority >= 0 && priority < names.size() ? names.at(priority) : QString();
}

QStringList CMessage::priorityNames()
{
    return { QStringLiteral("Низкий"), QStringLiteral("Нормальный"), QStringLiteral("Высокий") };
}

// The base record adds nothing after the attachment list.
void CMessage::toDataStream(QDataStream&) const
{
}

// Reads nothing and reports no error; readRecord calls it only after the common part has passed
// its checks.
QString CMessage::fromDataStream(QDataStream&)
{
    return QString();
}
