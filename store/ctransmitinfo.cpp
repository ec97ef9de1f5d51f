/*
 * Keeps how far one message has gone to each receiver and stores it as the compressed transmit
 * info file of the message's folder. Entries are owned by m_infos in insertion order and indexed
 * by receiver name in m_index. append is the only way entries get in, so the two containers stay
 * in step. save and bytes share writeFields, and load accepts format 4 or 3, rebuilds both
 * containers and derives transmitted from the entries.
 */
#include "ctransmitinfo.h"

#include "_cfunctiondebug.h"
#include "cmessage.h"
#include "globaldata.h"
#include "globalfiles.h"
#include "messagestore.h"
#include "storefile.h"
#include "storestream.h"

#include <QDataStream>

#include <algorithm>
#include <cerrno>

namespace {

const QString Source = QStringLiteral("CTransmitInfo");
const qint32 FormatVersion = 4;
// Version 3 files have no transitFilteredReceivers; load accepts them and leaves that list empty.
const qint32 VersionWithoutRoute = 3;

} // namespace

CTransmitInfo::CTransmitInfo() = default;

CTransmitInfo::CTransmitInfo(const CMessage& message, const QDateTime& dateTime)
    : messageId(message.messageId)
    , dateTime(dateTime)
{
    // Each entry is keyed by the receiver's filteredName. Two receivers with the same name give
    // two entries, and the index then points at the later one.
    for (const MessageAbonent& receiver : message.receivers)
        append(new Info{ receiver.filteredName, 0, Info::NotTransmitted });
}

CTransmitInfo::~CTransmitInfo()
{
    // Only m_infos owns the entries; m_index holds the same pointers without owning them.
    qDeleteAll(m_infos);
}

// Only the new entry is looked at: thousands of additions stay linear.
void CTransmitInfo::addInfo(const QString& receiver, int progress, int state)
{
    const bool first = m_infos.isEmpty();
    append(new Info{ receiver, progress, state });
    // For states (Transmitted, NotTransmitted, NotOurs) added in turn, transmitted goes true,
    // false, false. Only the first entry can set it true; after that only a NotTransmitted entry
    // changes it.
    if (state == Info::NotTransmitted)
        transmitted = false;
    else if (first)
        transmitted = true;
}

void CTransmitInfo::append(Info* entry)
{
    m_infos.append(entry);
    // For a repeated name, insert replaces the index entry while m_infos keeps both, so info()
    // finds the last one.
    m_index.insert(entry->receiver, entry);
}

CTransmitInfo::Info* CTransmitInfo::info(const QString& receiver) const
{
    return m_index.value(receiver);
}

void CTransmitInfo::updateTransmited()
{
    transmitted = std::none_of(m_infos.cbegin(), m_infos.cend(),
                               [](const Info* entry) { return entry->state == Info::NotTransmitted; });
}

void CTransmitInfo::internalClear()
{
    // The entries are deleted before both containers are cleared, since both hold the same
    // pointers.
    qDeleteAll(m_infos);
    m_infos.clear();
    m_index.clear();
    messageId.clear();
    transitFilteredReceivers.clear();
    paused = false;
    transmitted = false;
    dateTime = QDateTime();
}

QString CTransmitInfo::save(const QDir& dir, const Platform::FolderHandle* folder) const
{
    ORMIX_TRACE;
    return StoreFile::save(dir.absoluteFilePath(TransmitInfoFileName), Source,
                           QStringLiteral("Ошибка сохранения прогресса передачи сообщения. %1"),
                           [this](QDataStream& out) { writeFields(out); }, folder);
}

QByteArray CTransmitInfo::bytes() const
{
    return StoreFile::record([this](QDataStream& out) { writeFields(out); });
}

void CTransmitInfo::writeFields(QDataStream& out) const
{
    // This field order is the file layout, and load reads it back in the same order; the entry
    // count goes out as a qint32.
    out << FormatVersion << messageId << paused << dateTime << transitFilteredReceivers << qint32(m_infos.size());
    for (const Info* entry : m_infos)
        out << entry->receiver << qint32(entry->progress) << qint32(entry->state);
}

QString CTransmitInfo::load(const QDir& dir)
{
    ORMIX_TRACE;
    // Clearing first means a failed load leaves an empty object, not the previous content.
    internalClear();
    const QString path = Global::savedFilePath(dir.absoluteFilePath(TransmitInfoFileName), Source);
    QByteArray compressed;
    QString why;
    if (!Global::readWholeFile(path, &compressed, &why)) {
        // The folder is looked at only when the read fails.
        const bool missing = errno == ENOENT;
        // A missing folder is reported before a missing file, since it explains the missing file.
        if (!dir.exists())
            return QStringLiteral("Не удалось зайти в каталог сообщения %1").arg(dir.absolutePath());
        if (missing)
            return QStringLiteral("Файл с информацией о передаче сообщения не существует");
        return QStringLiteral("Не удалось открыть файл с информацией о передаче сообщения для чтения %1 - %2")
            .arg(path, why);
    }
    if (compressed.isEmpty())
        return QStringLiteral("Файл с информацией о передаче сообщения пуст");
    // An empty result of decompression counts as a failure; empty input was already rejected
    // above.
    const QByteArray bytes = Global::boundedUncompress(compressed);
    if (bytes.isEmpty())
        return QStringLiteral("Не удалось расшифровать файл с информацией о передаче сообщения");

    QDataStream in(bytes);
    qint32 version = 0;
    in >> version;
    // Only formats 4 and 3 are read; any other value, including a truncated stream's 0, stops
    // here.
    if (version != FormatVersion && version != VersionWithoutRoute) {
        return QStringLiteral("Не удалось прочесть файл с информацией о передаче сообщения %1 из-за разности версий - "
                              "%2 отличается от ожидаемой %3")
            .arg(path)
            .arg(version)
            .arg(FormatVersion);
    }
    in >> messageId >> paused >> StoreStream::dateTime(dateTime);
    if (version == FormatVersion)
        transitFilteredReceivers = StoreStream::readStringList(in);
    qint32 count = 0;
    in >> count;
    StoreStream::readEach(in, count, [&] {
        QString receiver;
        qint32 progress = 0;
        qint32 state = 0;
        in >> receiver >> progress >> state;
        // An entry is appended only when its three fields were read intact, so a cut-off tail adds
        // no half-read entry.
        if (in.status() == QDataStream::Ok)
            append(new Info{ receiver, progress, state });
    });
    // transmitted is derived even for a damaged file, from the entries read before the damage.
    updateTransmited();
    if (in.status() != QDataStream::Ok)
        return QStringLiteral("Файл с информацией о передаче сообщения поврежден %1").arg(path);
    return QString();
}
