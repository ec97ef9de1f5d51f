/*
 * Finds, lists, shows and removes incoming messages across all secrecy levels. forEachInput walks
 * each level's input folder, skips subfolders that fail to load, and hands the rest to a callback
 * whose false return stops the whole walk; find stops at its first match, while listText never
 * stops. showText reads one folder's message and status history, and remove passes the folder to
 * MessageFolders with a Deleted input status.
 */
#include "cinputmessages.h"

#include "cjournalsmanager.h"
#include "cloglevelscope.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "cormixmessage.h"
#include "globalfiledescriptors.h"
#include "globalformat.h"
#include "globallevels.h"
#include "globalpaths.h"
#include "messagefolders.h"

#include <QDateTime>
#include <QDir>
#include <QStringList>

#include <functional>
#include <sys/stat.h>

namespace {

const QString TimeFormat = QStringLiteral("dd.MM.yyyy hh:mm:ss");

// Calls back with every input message folder that loads, until the callback says stop;
// what a level's records make the process log goes to that level's log.
void forEachInput(const std::function<bool(const QDir&, const COrmixMessage&)>& visit)
{
    for (int level = 0; level < Global::SecrecyLevelCount; ++level) {
        const CLogLevelScope scope(level);
        const QDir input = Global::inputMessagesDir(level);
        // Only directory entries are taken; plain files in an input folder are ignored.
        for (const QString& name : Global::entryNames(input, S_IFDIR)) {
            const QDir folder(input.absoluteFilePath(name));
            COrmixMessage message;
            if (message.load(folder).isEmpty() && !visit(folder, message))
                return;
        }
    }
}

} // namespace

QString CInputMessages::find(const QString& messageId)
{
    QString found;
    forEachInput([&](const QDir& folder, const COrmixMessage& message) {
        // Ids are compared exactly; if two folders share an id, the first one reached wins, since
        // the walk stops at once.
        if (message.messageId == messageId)
            found = folder.absolutePath();
        return found.isEmpty();
    });
    return found;
}

QString CInputMessages::listText()
{
    QStringList lines;
    forEachInput([&](const QDir& folder, const COrmixMessage& message) {
        lines.append(QStringLiteral("%1  от '%2', тема '%3', %4")
                         .arg(message.messageId, message.sender, message.title, folder.absolutePath()));
        return true;
    });
    // An empty walk gives a fixed notice rather than an empty string.
    return lines.isEmpty() ? QStringLiteral("Входящих сообщений нет") : lines.join(QLatin1Char('\n'));
}

QString CInputMessages::showText(const QString& folder, QString* error)
{
    const QDir dir(folder);
    COrmixMessage message;
    CMessageStatuses statuses;
    // Both loads run before either result is checked; the first failure, message before statuses,
    // goes to *error, and the text is empty.
    for (const QString& failure : { message.load(dir), statuses.load(dir) }) {
        if (!failure.isEmpty()) {
            *error = failure;
            return QString();
        }
    }
    QStringList lines;
    lines << QStringLiteral("Сообщение %1 (%2)").arg(message.messageId, folder)
          << QStringLiteral("От '%1', создано %2").arg(message.sender, message.created.toString(TimeFormat))
          << QStringLiteral("Тема: '%1', приоритет: %2, уровень секретности: %3")
                 .arg(message.title, CMessage::priorityName(message.priority))
                 .arg(message.treeLevel());
    for (const MessageAttach& attachment : qAsConst(message.attachments))
        lines << QStringLiteral("Вложение %1 (%2)")
                     .arg(dir.absoluteFilePath(QStringLiteral("files/") + attachment.name),
                          Global::countOf(attachment.size, QStringLiteral("байт"), QStringLiteral("байта"), QStringLiteral("байт")));
    // The history is the model under the empty name; when there is none, no history lines follow.
    const CMessageStatusModel* history = statuses.model(QString());
    for (int row = 0; history && row < history->rowCount(); ++row) {
        const CMessageStatusModel::Item* item = history->item(row);
        lines << QStringLiteral("  %1  %2").arg(item->time.toString(TimeFormat), item->text);
    }
    return lines.join(QLatin1Char('\n'));
}

QString CInputMessages::remove(const QString& folder)
{
    return MessageFolders::remove(folder, &CJournalsManager::addInputMessageStatus, CMessageStatusModel::Deleted);
}
