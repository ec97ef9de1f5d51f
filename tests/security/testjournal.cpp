#include "testjournal.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

bool makeTestJournal(const QString& path)
{
    bool made = false;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
        database.setDatabaseName(path);
        QSqlQuery query(database);
        made = database.open()
            && query.exec(QStringLiteral("CREATE TABLE inputMessages (messageId TEXT, receiver TEXT, statuses TEXT, statusesLast TEXT)"))
            && query.exec(QStringLiteral("INSERT INTO inputMessages VALUES ('m1', 'r1', 'old', 'o')"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
    return made;
}

QString testJournalStatuses(const QString& path)
{
    QString statuses;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        database.setDatabaseName(path);
        QSqlQuery query(database);
        if (database.open() && query.exec(QStringLiteral("SELECT statuses FROM inputMessages")) && query.next())
            statuses = query.value(0).toString();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    return statuses;
}
