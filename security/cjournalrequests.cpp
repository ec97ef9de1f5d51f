/*
 * Records a message's status in a level's journal database on behalf of a client. Both requests
 * get their statement from CJournalsManager::statusUpdate and pass the client's text only as bound
 * values, with the table name limited to known names. update checks the level and the client's
 * right to its journal, then switches the thread to the client's file rights. runJournalUpdate
 * then opens the journal for this one request and runs the statement. Every failure is logged and
 * returned as text; success returns empty.
 */
#include "cjournalrequests.h"

#include "cjournalsmanager.h"
#include "cpacketjournalmessagestatus.h"
#include "cpacketjournaloutputmessagestatus.h"
#include "cpinnedjournal.h"
#include "csecurityclient.h"
#include "cpeerlogsummary.h"
#include "globaldebug.h"
#include "globalpaths.h"
#include "threadcredentials.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QThread>

namespace {

// The only table names a client may give; all other text reaches the query only as bound values.
const QStringList JournalTables { QStringLiteral("inputMessages"), QStringLiteral("outputMessages"),
                                  QStringLiteral("transitMessages") };

// Runs one status update on the level's journal connection; empty on success, else
// the query's error text.
QString runStatusUpdate(const QSqlDatabase& database, const QString& statement, const QMap<QString, QString>& values)
{
    QSqlQuery query(database);
    if (!query.prepare(statement))
        return query.lastError().text();
    for (auto value = values.cbegin(); value != values.cend(); ++value)
        query.bindValue(value.key(), value.value());
    if (!query.exec())
        return query.lastError().text();
    return QString();
}

// Only the journal files the transport daemon made are opened, through the level's
// folder (CPinnedJournal): a missing one is never made, a link is never taken for one.
QString openJournal(CPinnedJournal& journal, int level)
{
    // The SQLite driver is checked before anything is opened.
    if (!QSqlDatabase::drivers().contains(QStringLiteral("QSQLITE")))
        return QStringLiteral("не удалось найти драйвер базы данных");
    // A missing journal gets its own text, naming the path from Global::journalsFilePath.
    if (!journal.exists())
        return QStringLiteral("журнал %1 не найден").arg(Global::journalsFilePath(level));
    const QString error = journal.open();
    return error.isEmpty() ? QString() : QStringLiteral("не удалось открыть базу данных. %1").arg(error);
}

// Opens the level's journal for this request alone and runs the update; empty when
// done, else the request's error text. The journal is hostile input (CPinnedJournal).
QString runJournalUpdate(int level, const QString& what, const QString& statement, const QMap<QString, QString>& values)
{
    // The connection name is unique per thread and level: thread 140 and level 2 give
    // "journals_140_2". Concurrent requests in other threads therefore never share a connection,
    // and the journal closes when this call returns.
    CPinnedJournal journal(level, QStringLiteral("journals_%1_%2").arg(quintptr(QThread::currentThreadId())).arg(level), CPinnedJournal::ReadWrite);
    const QString error = openJournal(journal, level);
    if (!error.isEmpty())
        return QStringLiteral("Не удалось добавить %1 в журнал т.к. %2").arg(what, error);
    const QString failure = runStatusUpdate(journal.database(), statement, values);
    return failure.isEmpty() ? QString() : QStringLiteral("Не удалось добавить %1 в журнал. %2").arg(what, failure);
}

QString shown(const QString& text)
{
    return CPeerLogSummary::peerText(text);
}

QString levelRefusal(int level, const CPeerAccess& peer)
{
    // Only levels 0 to 3 are accepted, and this is checked before the client's right to the level.
    if (level < 0 || level > 3)
        return QStringLiteral("недопустимый уровень секретности %1").arg(level);
    if (!peer.mayUpdateJournal(level))
        return QStringLiteral("нет доступа к журналу уровня секретности %1").arg(level);
    return QString();
}

} // namespace

CJournalRequests::CJournalRequests(const CSecurityClient& client)
    : m_client(client)
{
}

QString CJournalRequests::messageStatus(const CPacketJournalMessageStatus& packet) const
{
    CSecurityClient::log(
        QStringLiteral("Добавление в журнал нового статуса сообщения. Таблица: %1, id сообщения: %2, секретность: %3, статус: %4")
            .arg(shown(packet.tableName), shown(packet.messageId))
            .arg(packet.level)
            .arg(shown(packet.lastStatus)),
        Global::IpcSecurityDaemonCategory);
    // The table refusal is only handed on; update checks the level first, so a bad level is
    // reported ahead of a bad table.
    const QString tableRefusal = JournalTables.contains(packet.tableName)
        ? QString()
        : QStringLiteral("недопустимая таблица журнала '%1'").arg(shown(packet.tableName));
    // The table name is one of the three journal tables; no other text of the client reaches the statement.
    return update(packet.level, tableRefusal, QStringLiteral("статус сообщения"),
                  CJournalsManager::statusUpdate(packet.tableName, { QStringLiteral("messageId") }),
                  { { QStringLiteral(":statuses"), packet.status },
                    { QStringLiteral(":statusesLast"), packet.lastStatus },
                    { QStringLiteral(":messageId"), packet.messageId } });
}

QString CJournalRequests::outputMessageStatus(const CPacketJournalOutputMessageStatus& packet) const
{
    CSecurityClient::log(QStringLiteral("Добавление в журнал нового статуса исходящего сообщения. Id сообщения: %1, "
                                        "получатель: %2, секретность: %3, статус: %4")
                             .arg(shown(packet.messageId), shown(packet.receiver))
                             .arg(packet.level)
                             .arg(shown(packet.lastStatus)),
                         Global::IpcSecurityDaemonCategory);
    // The table is fixed here, so nothing is refused beyond the level; a row is matched by both
    // messageId and receiver.
    return update(packet.level, QString(), QStringLiteral("статус исходящего сообщения"),
                  CJournalsManager::statusUpdate(QStringLiteral("outputMessages"),
                                                 { QStringLiteral("messageId"), QStringLiteral("receiver") }),
                  { { QStringLiteral(":statuses"), packet.status },
                    { QStringLiteral(":statusesLast"), packet.lastStatus },
                    { QStringLiteral(":messageId"), packet.messageId },
                    { QStringLiteral(":receiver"), packet.receiver } });
}

QString CJournalRequests::update(int level, const QString& refusal, const QString& what, const QString& statement,
                                 const QMap<QString, QString>& values) const
{
    // The checks run in order: level, then the request's own refusal, then actAsPeer. The first
    // non-empty text wins.
    QString error = levelRefusal(level, m_client.access());
    if (error.isEmpty())
        error = refusal;
    std::unique_ptr<Platform::ThreadCredentials> peer;
    // The client's rights are taken only when nothing was refused, and they last until the
    // function returns. The journal is therefore opened and updated with them.
    if (error.isEmpty())
        peer = m_client.actAsPeer(&error);
    // A refusal is wrapped in the same "could not add" text that runJournalUpdate builds for its
    // own failures.
    const QString result = error.isEmpty() ? runJournalUpdate(level, what, statement, values)
                                           : QStringLiteral("Не удалось добавить %1 в журнал т.к. %2").arg(what, error);
    // Every failure is logged without a category, refusals included.
    if (!result.isEmpty())
        CSecurityClient::log(result);
    return result;
}
