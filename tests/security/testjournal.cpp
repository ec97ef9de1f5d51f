/*
 * Builds and reads back a small SQLite journal for the security tests. makeTestJournal opens the
 * file under the connection name "fixture", runs each statement of the system's schema and then
 * the fixture rows, and reports whether all of them succeeded. testJournalStatuses opens it under
 * "check" and returns the statuses of message m1's row. Each function keeps its database and query
 * inside a block so that both are gone before the named connection is removed.
 */
#include "testjournal.h"

#include "cjournalschema.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

namespace {

// The input row names both receivers in one field, while output and transit hold one row per
// receiver; every row's statuses are 'old'.
const char* const Rows[] = {
    "INSERT INTO inputMessages (messageId, dtCreated, dtReceived, sender, receivers, statuses, statusesLast, "
    "attachesCount, priority) VALUES ('m1', '2026-01-01T00:00:00', '2026-01-01T00:00:00', 's1', 'r1; r2', 'old', 'o', 0, 1)",
    "INSERT INTO outputMessages (messageId, receiverFiltered, dtCreated, sender, receiver, statuses, statusesLast, "
    "attachesCount, priority) VALUES ('m1', 'r1', '2026-01-01T00:00:00', 's1', 'r1', 'old', 'o', 0, 1), "
    "('m1', 'r2', '2026-01-01T00:00:00', 's1', 'r2', 'old', 'o', 0, 1)",
    "INSERT INTO transitMessages (messageId, receiverFiltered, dtCreated, dtReceived, sender, receiver, statuses, "
    "statusesLast, attachesCount, priority) VALUES ('m1', 'r1', '2026-01-01T00:00:00', '2026-01-01T00:00:00', 's1', "
    "'r1', 'old', 'o', 0, 1), ('m1', 'r2', '2026-01-01T00:00:00', '2026-01-01T00:00:00', 's1', 'r2', 'old', 'o', 0, 1)",
};

} // namespace

bool makeTestJournal(const QString& path)
{
    bool made = false;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
        database.setDatabaseName(path);
        QSqlQuery query(database);
        made = database.open();
        // Because of the &&, once made is false no later statement is run, so a failed open skips
        // the whole schema and all rows.
        for (const CJournalSchema::Statement& statement : CJournalSchema::statements())
            made = made && query.exec(QString::fromUtf8(statement.sql));
        for (const char* row : Rows)
            made = made && query.exec(QString::fromUtf8(row));
    }
    // The block has ended, so no QSqlDatabase or QSqlQuery still refers to the connection being
    // removed.
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
    return made;
}

QString testJournalStatuses(const QString& path, const QString& table, const QString& receiver)
{
    QString statuses;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        database.setDatabaseName(path);
        QSqlQuery query(database);
        // Only the output and transit tables are narrowed by receiver; for inputMessages the
        // single m1 row is taken.
        const QString condition = table == QLatin1String("inputMessages") ? QString() : QStringLiteral(" AND receiver = :receiver");
        if (database.open() && query.prepare(QStringLiteral("SELECT statuses FROM %1 WHERE messageId = 'm1'%2").arg(table, condition))) {
            query.bindValue(QStringLiteral(":receiver"), receiver);
            // Only the first matching row is read; statuses stays empty if opening, preparing or
            // executing fails, or no row matches.
            if (query.exec() && query.next())
                statuses = query.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    return statuses;
}
