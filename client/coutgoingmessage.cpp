#include "coutgoingmessage.h"

#include "cabonentsmodel.h"
#include "cfolderflush.h"
#include "cjournalsmanager.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "cormixmessage.h"
#include "csecrecymodel.h"
#include "ctransmitinfo.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globallevels.h"
#include "globalpaths.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int RenameAttempts = 20;
const int StagingAttempts = 5;

QString readableFileError(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("Файл '%1' не найден").arg(path);
    if (!info.isFile())
        return QStringLiteral("'%1' не является файлом").arg(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Не удалось прочитать файл '%1': %2").arg(path, file.errorString());
    return QString();
}

// A new private file with the content of source, on the disk once and then given the
// configured mode; its size, or -1. QFile::copy would flush a temporary file of its own
// before our flush.
qint64 copyAttachment(const QString& source, const QString& target)
{
    QFile in(source);
    QFile out;
    if (!in.open(QIODevice::ReadOnly) || !Global::openPrivateNewFile(out, target).isEmpty())
        return -1;
    const qint64 chunkSize = 1 << 20;
    for (QByteArray chunk = in.read(chunkSize); !chunk.isEmpty(); chunk = in.read(chunkSize)) {
        if (out.write(chunk) != chunk.size())
            return -1;
    }
    if (in.error() != QFileDevice::NoError || !out.flush() || ::fsync(out.handle()) != 0)
        return -1;
    Global::setFilePermissions(out.handle(), target);
    return out.size();
}

// The daemon takes messages of the levels "secrecy.conf" names, and none without it.
QString servedLevelError(int secrecy)
{
    if (secrecy < 0 || secrecy >= Global::SecrecyLevelCount)
        return QStringLiteral("Недопустимый уровень секретности %1: допустимы 0..%2").arg(secrecy).arg(Global::SecrecyLevelCount - 1);
    CSecrecyModel levels;
    const QString error = levels.load();
    if (!error.isEmpty())
        return QStringLiteral("Не удалось загрузить уровни секретности: %1").arg(error);
    if (!QFileInfo::exists(Global::secrecyFilePath()))
        return QStringLiteral("Уровни секретности не заданы (нет файла %1): см. ormixClient setup")
            .arg(Global::secrecyFilePath());
    if (secrecy >= levels.count())
        return QStringLiteral("Уровень секретности %1 не обслуживается: в %2 задано уровней: %3")
            .arg(secrecy)
            .arg(Global::secrecyFilePath())
            .arg(levels.count());
    return QString();
}

} // namespace

QString COutgoingMessage::check()
{
    const QString levelError = servedLevelError(secrecy);
    if (!levelError.isEmpty())
        return levelError;
    if (receivers.isEmpty())
        return QStringLiteral("Не указан ни один получатель");
    CAbonentsModel directory;
    const QString loadError = directory.loadAbonents();
    if (!loadError.isEmpty())
        return QStringLiteral("Не удалось загрузить справочник абонентов: %1").arg(loadError);
    m_receivers.clear();
    QSet<QString> seen;
    for (const QString& name : qAsConst(receivers)) {
        const QString filtered = Global::filteredName(name);
        const CAbonentsModel::Item* abonent = directory.item(directory.abonentIndex(filtered));
        if (filtered.isEmpty() || !abonent)
            return QStringLiteral("Абонента '%1' нет в справочнике абонентов (abonents.conf)").arg(name);
        if (!seen.contains(filtered))
            m_receivers.append({ abonent->name, abonent->filteredName });
        seen.insert(filtered);
    }
    // Never null: the journal requires a sender, and a directory may lack its own name.
    m_sender = directory.ownName().isNull() ? QStringLiteral("") : directory.ownName();
    m_senderFilteredName = Global::filteredName(m_sender);

    QSet<QString> names;
    for (const QString& path : qAsConst(files)) {
        const QString error = readableFileError(path);
        if (!error.isEmpty())
            return error;
        const QString name = QFileInfo(path).fileName();
        // The receiver holds every record to this check: a message it refuses never moves.
        if (!CMessage::isSafeAttachName(name))
            return QStringLiteral("Недопустимое имя вложения '%1': получатель не примет такое имя файла").arg(name);
        if (names.contains(name))
            return QStringLiteral("Два вложения с одинаковым именем '%1'").arg(name);
        names.insert(name);
    }
    return QString();
}

QString COutgoingMessage::write(QString* warning)
{
    const QDir output = Global::outputMessagesDir(secrecy);
    if (!Global::makePath(output))
        return QStringLiteral("Не удалось создать каталог %1").arg(output.absolutePath());
    QString staging;
    const Platform::FolderHandle held = takeStagingFolder(&staging);
    const QString error = held.isOpen() ? writeFolder(staging)
                                        : QStringLiteral("Не удалось занять каталог %1").arg(staging);
    if (!error.isEmpty()) {
        Global::removeTree(staging);
        return error;
    }

    COrmixMessage message;
    const QString loadError = message.load(QDir(m_folder));
    CJournalsManager* journals = CJournalsManager::instance();
    if (!loadError.isEmpty() || !journals->openLevel(secrecy) || !journals->addOutputMessage(message))
        *warning = QStringLiteral("Сообщение не записано в журнал исходящих сообщений (подробности в журнале "
                                  "программы)");
    CJournalsManager::deleteInstance();
    return QString();
}

// A new staging folder, its lock held until the folder is renamed: the relay removes a
// staging folder nobody holds, one a send cut short left (CStagingFolders), and may take
// one made but not locked yet, which then is not there any more: another name is tried.
Platform::FolderHandle COutgoingMessage::takeStagingFolder(QString* staging) const
{
    for (int attempt = 0; attempt < StagingAttempts; ++attempt) {
        *staging = Global::messagesDir(secrecy).absoluteFilePath(
            QStringLiteral(".ormixClient-%1").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0')));
        if (!Global::makeNewFolder(*staging))
            return {};
        Platform::FolderHandle held = Global::openFolderAt(*staging);
        struct stat locked {};
        struct stat named {};
        if (held.isOpen() && held.lock(true) && held.stat(&locked) && Global::entryStatus(*staging, &named)
            && locked.st_ino == named.st_ino && locked.st_dev == named.st_dev)
            return held;
    }
    return {};
}

// The folder is new: each file goes to the disk once, and the folder with its names once,
// right before the rename that publishes it; the output folder and the one it left after it.
QString COutgoingMessage::writeFolder(const QString& staging)
{
    CFolderFlush flushes;
    const QDir dir(staging);
    if (!Global::makeNewFolder(dir.absoluteFilePath(QStringLiteral("files"))))
        return QStringLiteral("Не удалось создать каталог %1").arg(staging);

    COrmixMessage message;
    message.secrecy = secrecy;
    message.priority = priority;
    message.title = title;
    message.sender = m_sender;
    message.senderFilteredName = m_senderFilteredName;
    message.receivers = m_receivers;
    for (const QString& path : qAsConst(files)) {
        MessageAttach attach;
        attach.name = QFileInfo(path).fileName();
        const QString target = dir.absoluteFilePath(QStringLiteral("files/") + attach.name);
        attach.size = attach.storedSize = copyAttachment(path, target);
        if (attach.size < 0)
            return QStringLiteral("Не удалось скопировать файл '%1' в каталог сообщения").arg(path);
        message.attachments.append(attach);
    }
    QString error = message.save(dir);
    if (error.isEmpty() && !CFolderFlush::syncFile(message.filePath))
        error = QStringLiteral("Не удалось записать файл сообщения %1. %2.").arg(message.filePath, qt_error_string(errno));
    if (!error.isEmpty())
        return error;
    m_messageId = message.messageId;

    const QDateTime now = QDateTime::currentDateTime();
    CTransmitInfo transmit(message, now);
    error = transmit.save(dir);
    if (!error.isEmpty())
        return error;
    CMessageStatuses statuses;
    statuses.messageId = message.messageId;
    for (const MessageAbonent& receiver : qAsConst(message.receivers))
        statuses.insertModel(receiver.filteredName)->addStatus(now, CMessageStatusModel::Created, QString());
    error = statuses.save(dir);
    if (!error.isEmpty())
        return error;

    CFolderFlush::take(staging);
    if (!CFolderFlush::syncFolder(dir.absoluteFilePath(QStringLiteral("files"))) || !CFolderFlush::syncFolder(staging))
        return QStringLiteral("Не удалось записать каталог сообщения %1. %2").arg(staging, qt_error_string(errno));
    // Another writer may take the same number meanwhile; a rename never replaces a
    // folder that exists, so the next number is tried then.
    const QDir output = Global::outputMessagesDir(secrecy);
    QString target;
    // Both folders are flushed after it: a file system without a journal may otherwise
    // keep the folder under its hidden name in messages/ after a power loss.
    if (!Global::renameToNextName(staging, output, RenameAttempts, &target, true))
        return QStringLiteral("Не удалось переместить сообщение в каталог %1").arg(output.absolutePath());
    m_folder = target;
    return QString();
}
