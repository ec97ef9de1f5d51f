#include "creceivedrestore.h"

#include "cinterfacetasks.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "cormixmessage.h"
#include "ctransportjournals.h"
#include "global.h"
#include "globalfiledescriptors.h"

#include <sys/stat.h>

namespace {

const QString Source = QStringLiteral("CConnectionManager");

} // namespace

void CReceivedRestore::restore(const COrmixMessage& record, int level, bool unclean)
{
    if (unclean)
        restoreStatuses(record);
    restoreRow(record, level);
}

// A received message's journal row waits for a commit shared with other messages
// (CTransportJournals::queueReceivedInputMessage), after the message is placed in
// "input/" and confirmed, and a kill or a power loss may take it: it is written again
// from the placed message, with the time of its status "received".
void CReceivedRestore::restoreRow(const COrmixMessage& record, int level)
{
    CTransportJournals* journals = CTransportJournals::instance();
    bool answered = false;
    if (journals->haveInputMessageReceived(record.messageId, level, &answered) || !answered)
        return;
    CMessageStatuses statuses;
    QDateTime received = QDateTime::currentDateTime();
    if (statuses.load(record.dir()).isEmpty() && statuses.messageId == record.messageId) {
        for (const CMessageStatusModel* model : statuses.models()) {
            for (int row = 0; row < model->rowCount(); ++row) {
                if (model->item(row)->status == CMessageStatusModel::Received)
                    received = model->item(row)->time;
            }
        }
    }
    Global::debug(Source, QStringLiteral("Прием сообщения с id '%1' был прерван до записи в журнал входящих. Запись делается сейчас.")
                              .arg(record.messageId),
                  0);
    // The notice too, as at reception: the operator may see it twice, but never misses it.
    QString path;
    const QString error = CInterfaceTasks::saveNewInputMessage(record.messageId, record.dir().absolutePath(), level, &path);
    if (!error.isEmpty())
        Global::debug(Source, QStringLiteral("Не удалось создать задачу для интерфейса с уведомлением о получении нового сообщения '%1' (id: %2). %3")
                                  .arg(record.dir().absolutePath(), record.messageId, error),
                      0);
    CInterfaceTasks::flushNamed();
    journals->addReceivedInputMessage(record, received);
    if (error.isEmpty())
        CInterfaceTasks::announce(path);
}

// An input message's first statuses are named in its folder before it is placed, but
// their bytes are not flushed (CReceivedMessagePlacer): a power loss may leave the file
// empty, unreadable, or not there at all. They follow from the message's being in
// "input/", and are written again, received at the last change of its folder before the
// power went: its placing. Only after a run that did not stop in order: an orderly stop
// puts everything on the disk.
void CReceivedRestore::restoreStatuses(const COrmixMessage& record)
{
    CMessageStatuses statuses;
    const QString error = statuses.load(record.dir());
    if (error.isEmpty() && statuses.messageId == record.messageId)
        return;
    const QString folder = record.dir().absolutePath();
    const QString damage = !error.isEmpty()                ? error
                           : statuses.messageId.isEmpty() ? QStringLiteral("файла нет")
                                                          : QStringLiteral("идентификатор '%1'").arg(statuses.messageId);
    // Looked at through its parent's descriptor: a link a level's user put there leads nowhere.
    struct stat info {};
    const QDateTime placed = Global::entryStatus(folder, &info)
        ? QDateTime::fromMSecsSinceEpoch(qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000)
        : QDateTime::currentDateTime();
    statuses.setReceived(record.messageId, record.created, placed);
    const QString saveError = statuses.save(record.dir());
    if (!saveError.isEmpty()) {
        Global::debug(Source, QStringLiteral("Не удалось записать заново статусы входящего сообщения %1 (id: %2). %3")
                                  .arg(folder, record.messageId, saveError),
                      0);
        return;
    }
    Global::debug(Source, QStringLiteral("Статусы входящего сообщения %1 (id: %2) утрачены или повреждены (%3): записаны заново, получено %4")
                              .arg(folder, record.messageId, damage, placed.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"))),
                  0);
}
