/*
 * Works on outgoing messages through their folders: find maps a message id to its folder, and the
 * other methods take that folder. statusText joins the message header, the transmit record and
 * each receiver's status history into a report. setPaused rewrites only the pause flag of the
 * transmit record, and remove journals the deletion before deleting the folder. Errors are
 * returned as text, with empty meaning success.
 */
#include "coutputmessages.h"

#include "cjournalsmanager.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "cormixmessage.h"
#include "ctransmitinfo.h"
#include "globalpaths.h"

#include <QDateTime>
#include <QDir>

namespace {

const QString TimeFormat = QStringLiteral("dd.MM.yyyy hh:mm:ss");

QString transferState(int state)
{
    switch (state) {
    case CTransmitInfo::Info::Transmitted:
        return QStringLiteral("передано");
    case CTransmitInfo::Info::NotOurs:
        return QStringLiteral("передает транзитный узел");
    default:
        return QStringLiteral("не передано");
    }
}

} // namespace

QString COutputMessages::find(const QString& messageId)
{
    // Output folders of levels 0 to 3 are scanned in order, and their subfolders by name. A folder
    // whose message fails to load is skipped, and the first id match wins.
    for (int level = 0; level < 4; ++level) {
        const QDir output = Global::outputMessagesDir(level);
        for (const QString& name : output.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            CMessage message;
            const QDir folder(output.absoluteFilePath(name));
            if (message.load(folder).isEmpty() && message.messageId == messageId)
                return folder.absolutePath();
        }
    }
    return QString();
}

QString COutputMessages::statusText(const QString& folder, QString* error)
{
    COrmixMessage message;
    CTransmitInfo transmit;
    CMessageStatuses statuses;
    const QDir dir(folder);
    // All three loads run before the loop. The first failure, in the order message, transmit,
    // statuses, goes to *error and the returned text is empty.
    for (const QString& failure : { message.load(dir), transmit.load(dir), statuses.load(dir) }) {
        if (!failure.isEmpty()) {
            *error = failure;
            return QString();
        }
    }
    QStringList lines;
    lines << QStringLiteral("Сообщение %1 (%2)").arg(message.messageId, folder)
          << QStringLiteral("Тема: '%1', приоритет: %2, уровень секретности: %3")
                 .arg(message.title, CMessage::priorityName(message.priority))
                 .arg(message.secrecy);
    if (transmit.paused)
        lines << QStringLiteral("Передача приостановлена");
    for (const MessageAbonent& receiver : qAsConst(message.receivers)) {
        // Progress and the status history are keyed by the receiver's filteredName, while the
        // report shows name.
        const CTransmitInfo::Info* info = transmit.info(receiver.filteredName);
        lines << QStringLiteral("Получатель '%1': %2").arg(receiver.name,
                                                           info ? QStringLiteral("%1%, %2").arg(info->progress).arg(
                                                                      transferState(info->state))
                                                                : QStringLiteral("нет сведений о передаче"));
        const CMessageStatusModel* history = statuses.model(receiver.filteredName);
        // A receiver without a status model gets no history lines.
        for (int row = 0; history && row < history->rowCount(); ++row) {
            const CMessageStatusModel::Item* item = history->item(row);
            lines << QStringLiteral("  %1  %2").arg(item->time.toString(TimeFormat), item->text);
        }
    }
    return lines.join(QLatin1Char('\n'));
}

QString COutputMessages::setPaused(const QString& folder, bool paused)
{
    CTransmitInfo transmit;
    const QString error = transmit.load(QDir(folder));
    if (!error.isEmpty())
        return error;
    transmit.paused = paused;
    // The whole record is saved back with only paused changed.
    return transmit.save(QDir(folder));
}

QString COutputMessages::remove(const QString& folder)
{
    CMessage message;
    const QString error = message.load(QDir(folder));
    // The journal entry is written only if the message loads and the journal opens; if either
    // fails, the folder is still deleted.
    if (error.isEmpty() && CJournalsManager::instance()->open()) {
        CJournalsManager::instance()->addOutputMessageStatus({ &message }, QDateTime::currentDateTime(),
                                                            CMessageStatusModel::DeletedBySender, QString());
    }
    // Runs on every path, so the journal singleton is released before the folder is removed.
    CJournalsManager::deleteInstance();
    if (!QDir(folder).removeRecursively())
        return QStringLiteral("Не удалось удалить каталог сообщения %1").arg(folder);
    return QString();
}
