#include "ckillrestore.h"

#include "cabstractmanagerowner.h"
#include "cloglevelscope.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "ctransportjournals.h"
#include "cverifiedlength.h"
#include "folderhandle.h"
#include "global.h"
#include "globalfiledescriptors.h"
#include "levelentries.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>

using LevelEntries::Entry;
using LevelEntries::listFolder;

namespace {

const QString Source = QStringLiteral("CConnectionManager");

} // namespace

CKillRestore::CKillRestore(CAbstractManagerOwner* owner)
    : m_owner(owner)
{
}

// A delivery's journal lines wait for a commit shared with other deliveries
// (CTransportJournals::queueOutputMessageStatus), and a kill or a power loss may take
// them; the statuses file of the message, flushed with the delivery, holds them, and each
// line the journal lacks is written back from it. Only a message delivered to a receiver
// can have such a line: one whose progress was not saved is offered again, and its
// delivery recorded again.
void CKillRestore::restoreDeliveryLines(const QHash<QString, TransmitMessagePtr>& output)
{
    CTransportJournals* journals = CTransportJournals::instance();
    for (const TransmitMessagePtr& message : qAsConst(output)) {
        const QList<CTransmitInfo::Info*>& infos = message->transmitInfo.infos();
        if (std::none_of(infos.cbegin(), infos.cend(),
                         [](const CTransmitInfo::Info* info) { return info->state == CTransmitInfo::Info::Transmitted; }))
            continue;
        CMessageStatuses statuses;
        if (!statuses.load(message->message.dir()).isEmpty() || statuses.messageId != message->message.messageId)
            continue;
        const CLogLevelScope scope(message->level());
        for (auto it = statuses.models().cbegin(); it != statuses.models().cend(); ++it) {
            for (int row = 0; row < it.value()->rowCount(); ++row) {
                const CMessageStatusModel::Item* item = it.value()->item(row);
                if (item->status == CMessageStatusModel::Delivered || item->status == CMessageStatusModel::SentToTransit)
                    journals->restoreOutputMessageStatus(message->message.messageId, message->level(), it.key(),
                                                         item->time, CMessageStatusModel::Status(item->status),
                                                         item->comment);
            }
        }
    }
}

QStringList CKillRestore::messageFolders(const QDir& dir, MessageDirType dirType)
{
    QStringList folders;
    for (const Entry& entry : listFolder(dir)) {
        const QString path = messageFolder(dir, entry, dirType);
        if (!path.isEmpty())
            folders.append(path);
    }
    return folders;
}

QString CKillRestore::messageFolder(const QDir& dir, const Entry& entry, MessageDirType dirType)
{
    static const QRegularExpression Name(QStringLiteral("\\A\\d{8,8}\\z"));
    const bool placed = dirType == MessageDirInput || dirType == MessageDirTransit;
    const QString path = dir.absoluteFilePath(entry.name);
    if (placed && entry.name.startsWith(QLatin1String(".copy_"))) {
        removeUnfinishedCopy(path, entry.info);
        return QString();
    }
    if (entry.name.startsWith(QLatin1String(Global::RemovalPrefix))) {
        finishRemoval(path);
        return QString();
    }
    if (S_ISREG(entry.info.st_mode) || entry.name.startsWith(QLatin1Char('.')))
        return QString();
    if (!S_ISDIR(entry.info.st_mode)) {
        Global::debug(Source, QStringLiteral("Каталог %1 пропускается: это не каталог (%2)")
                                  .arg(path, Global::entryKind(entry.info.st_mode)), 0);
        return QString();
    }
    QString olderPart;
    if (dirType == MessageDirIncomplete && (removeUnstartedReception(path) || !CVerifiedLength::keepVerifiedPart(QDir(path), &olderPart))) {
        if (!olderPart.isEmpty())
            m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning, olderPart);
        return QString();
    }
    if (!Name.match(entry.name).hasMatch()) {
        Global::debug(Source, QStringLiteral("Каталог %1 пропускается из-за имени").arg(path), 0);
        return QString();
    }
    return path;
}

// A copy into "input/" or "transit/" is made under a hidden ".copy_" name and renamed
// into place once whole: one still there was cut short, and nothing refers to it. The
// removal walks by descriptor: anything else planted under the name goes as a name.
void CKillRestore::removeUnfinishedCopy(const QString& path, const struct stat& info)
{
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
        Global::debug(Source, QStringLiteral("На месте каталога прерванного копирования сообщения %1 не каталог (%2): удаляется только имя")
                                  .arg(path, Global::entryKind(info.st_mode)), 0);
    if (S_ISREG(info.st_mode))
        return;
    if (Global::removeTree(path))
        Global::debug(Source, QStringLiteral("Удален каталог прерванного копирования сообщения %1").arg(path), 0);
    else
        Global::debug(Source, QStringLiteral("Не удалось удалить каталог прерванного копирования сообщения %1").arg(path), 0);
}

// A folder is renamed aside before it is emptied (Global::removeTree): one still there
// was cut short, and goes now.
void CKillRestore::finishRemoval(const QString& path)
{
    if (Global::removeTree(path))
        Global::debug(Source, QStringLiteral("Завершено прерванное удаление каталога %1").arg(path), 0);
    else
        Global::debug(Source, QStringLiteral("Не удалось завершить прерванное удаление каталога %1. %2").arg(path, qt_error_string(errno)), 0);
}

// An empty numbered folder holds no message: a placement that took its name with an
// empty folder first and was killed before renaming over it left one. Only an empty
// folder is removed.
bool CKillRestore::removeUnfilledReservation(const QString& path, const Platform::FolderHandle* parent)
{
    const bool removed = parent ? parent->removeFolder(QFile::encodeName(QFileInfo(path).fileName())) : Global::removeEmptyFolder(path);
    if (!removed)
        return false;
    Global::debug(Source, QStringLiteral("Удален пустой каталог прерванного размещения сообщения %1").arg(path), 0);
    return true;
}

// A reception killed before its record was whole leaves a folder with at most the
// record's unfinished ".new" and the transfer record naming the peer: nothing of it was
// confirmed to the peer, who offers the message again, so the folder only stands in the
// way. What it holds is looked at through its descriptor, and the removal never follows
// a link found there.
bool CKillRestore::removeUnstartedReception(const QString& path)
{
    static const QStringList Unstarted{ MessageInfoFileName + QStringLiteral(".new"), TransmitInfoFileName,
                                        TransmitInfoFileName + QStringLiteral(".new"), TransmitInfoFileName + QStringLiteral(".old") };
    const QList<Entry> entries = listFolder(QDir(path));
    for (const Entry& entry : entries) {
        if (!Unstarted.contains(entry.name))
            return false;
    }
    for (const Entry& entry : entries) {
        if (!S_ISREG(entry.info.st_mode))
            Global::debug(Source, QStringLiteral("В каталоге прерванного приема %1 %2 не обычный файл (%3): удаляется только имя")
                                      .arg(path, entry.name, Global::entryKind(entry.info.st_mode)), 0);
    }
    if (!Global::removeTree(path)) {
        Global::debug(Source, QStringLiteral("Не удалось удалить каталог прерванного приема %1").arg(path), 0);
        return true;
    }
    Global::debug(Source, QStringLiteral("Удален каталог прерванного приема %1: запись сообщения не была получена полностью").arg(path), 0);
    return true;
}
