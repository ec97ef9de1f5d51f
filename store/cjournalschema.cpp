/*
 * Holds the statements that make a journal's schema and checks an open database against them. Each
 * trigger records, in lastChange, the time of the latest update of its table. systemObjects runs
 * every statement once in an in-memory SQLite database and reads back sqlite_master, so the
 * expected definitions are in SQLite's stored form; refusal reads the journal's sqlite_master the
 * same way and compares each object by name, type, table and SQL text. Only objects the journal
 * has are checked, not the ones it lacks.
 */
#include "cjournalschema.h"

#include <QHash>
#include <QMap>

#include <mutex>
#include <sqlite3.h>

namespace {

// The indexes keep look-ups by id fast in large journals.
const QVector<CJournalSchema::Statement> Statements = {
    { "CREATE TABLE IF NOT EXISTS inputMessages ( id INTEGER PRIMARY KEY AUTOINCREMENT, messageId TEXT NOT NULL, "
      "dtCreated DATETIME NOT NULL, dtReceived DATETIME NOT NULL, title TEXT, sender TEXT NOT NULL, receivers TEXT NOT "
      "NULL, statuses TEXT NOT NULL, statusesLast TEXT NOT NULL, attaches TEXT, attachesCount INT NOT NULL, messageSize "
      "BIGINT, priority INT NOT NULL, deadline DATETIME)",
      "таблицу inputMessages" },
    { "CREATE TABLE IF NOT EXISTS outputMessages ( id INTEGER PRIMARY KEY AUTOINCREMENT, messageId TEXT NOT NULL, "
      "receiverFiltered TEXT NOT NULL, dtCreated DATETIME NOT NULL, title TEXT, sender TEXT NOT NULL, receiver TEXT NOT "
      "NULL, statuses TEXT NOT NULL, statusesLast TEXT NOT NULL, attaches TEXT, attachesCount INT NOT NULL, messageSize "
      "BIGINT, priority INT NOT NULL, deadline DATETIME)",
      "таблицу outputMessages" },
    { "CREATE TABLE IF NOT EXISTS transitMessages ( id INTEGER PRIMARY KEY AUTOINCREMENT, messageId TEXT NOT NULL, "
      "receiverFiltered TEXT NOT NULL, dtCreated DATETIME NOT NULL, dtReceived DATETIME NOT NULL, title TEXT, sender "
      "TEXT NOT NULL, receiver TEXT NOT NULL, statuses TEXT NOT NULL, statusesLast TEXT NOT NULL, attaches TEXT, "
      "attachesCount INT NOT NULL, messageSize BIGINT, priority INT NOT NULL, deadline DATETIME)",
      "таблицу transitMessages" },
    { "CREATE TABLE IF NOT EXISTS userActions ( id INTEGER PRIMARY KEY AUTOINCREMENT, dt DATETIME NOT NULL, user TEXT "
      "NOT NULL, action TEXT NOT NULL, typeDetails INTEGER NOT NULL, details TEXT)",
      "таблицу userActions" },
    { "CREATE TABLE IF NOT EXISTS lastChange ( name TEXT NOT NULL PRIMARY KEY, value DATETIME)", "таблицу lastChange" },
    { "CREATE TRIGGER IF NOT EXISTS inputMessages_triggerUpdate AFTER UPDATE ON inputMessages BEGIN INSERT OR REPLACE "
      "INTO lastChange(name, value) VALUES (  'inputMessages',  datetime('now') ); END;",
      "триггер inputMessages_triggerUpdate" },
    { "CREATE TRIGGER IF NOT EXISTS outputMessages_triggerUpdate AFTER UPDATE ON outputMessages BEGIN INSERT OR REPLACE "
      "INTO lastChange(name, value) VALUES (  'outputMessages',  datetime('now') ); END;",
      "триггер outputMessages_triggerUpdate" },
    { "CREATE TRIGGER IF NOT EXISTS transitMessages_triggerUpdate AFTER UPDATE ON transitMessages BEGIN INSERT OR "
      "REPLACE INTO lastChange(name, value) VALUES (  'transitMessages',  datetime('now') ); END;",
      "триггер transitMessages_triggerUpdate" },
    { "CREATE INDEX IF NOT EXISTS inputMessages_messageId ON inputMessages (messageId)", "индекс inputMessages_messageId" },
    { "CREATE INDEX IF NOT EXISTS outputMessages_messageId ON outputMessages (messageId)",
      "индекс outputMessages_messageId" },
    { "CREATE INDEX IF NOT EXISTS transitMessages_messageId ON transitMessages (messageId)",
      "индекс transitMessages_messageId" },
};

// One row of sqlite_master.
struct _CSchemaObject
{
    QString type;
    QString table;
    QString sql; // null for the indexes SQLite makes for a key
    bool operator==(const _CSchemaObject& other) const
    {
        // QString's == treats null and empty as equal, so isNull is compared on its own: an empty
        // SQL text does not pass for the missing one of an automatic index.
        return type == other.type && table == other.table && sql.isNull() == other.sql.isNull() && sql == other.sql;
    }
};

QString text(sqlite3_stmt* statement, int column)
{
    // A NULL column yields a null QString, which keeps automatic indexes distinguishable; the byte
    // count taken after sqlite3_column_text bounds the UTF-8 conversion.
    const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return value ? QString::fromUtf8(value, sqlite3_column_bytes(statement, column)) : QString();
}

// Every object of a database by name; false when its schema cannot be read.
template <typename Objects>
bool readObjects(sqlite3* database, Objects* objects, QString* error)
{
    // Objects is a QHash or a QMap keyed by name; each row becomes type, table and SQL under its
    // name.
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(database, "SELECT type, name, tbl_name, sql FROM sqlite_master", -1, &statement, nullptr);
    if (result == SQLITE_OK) {
        while ((result = sqlite3_step(statement)) == SQLITE_ROW)
            objects->insert(text(statement, 1), { text(statement, 0), text(statement, 2), text(statement, 3) });
    }
    sqlite3_finalize(statement);
    // Only a loop that ran to SQLITE_DONE counts; a failed prepare or step leaves its code in
    // result and the connection's message is returned. Finalize runs on every path before this,
    // and accepts the null statement of a failed prepare.
    if (result == SQLITE_DONE)
        return true;
    *error = QString::fromUtf8(sqlite3_errmsg(database));
    return false;
}

// The objects the statements make, as SQLite stores them: made once in a database of
// memory, so that its own form of each text is what a journal is compared with.
const QHash<QString, _CSchemaObject>& systemObjects()
{
    // The hash is made with new and never freed, so it stays valid through static destruction;
    // call_once fills it once even when several threads check schemas at the same moment.
    static const auto* objects = new QHash<QString, _CSchemaObject>;
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3* database = nullptr;
        // If the in-memory database does not open or a statement fails, the hash lacks those
        // objects and any journal object of that name is refused; sqlite3_close is called even
        // after a failed open, as SQLite requires.
        if (sqlite3_open(":memory:", &database) == SQLITE_OK) {
            for (const CJournalSchema::Statement& statement : Statements)
                sqlite3_exec(database, statement.sql, nullptr, nullptr, nullptr);
            QString ignored;
            // The object itself was made by a non-const new; only the static pointer is declared
            // to const.
            readObjects(database, const_cast<QHash<QString, _CSchemaObject>*>(objects), &ignored);
        }
        sqlite3_close(database);
    });
    return *objects;
}

// A name the journal's writer chose, as a log line may show it.
QString printable(const QString& name)
{
    // Names are cut to 64 characters and control characters, DEL included, become '?', so a
    // journal's names cannot break log lines; "a\nb" shows as "a?b".
    QString shown = name.left(64);
    for (QChar& c : shown) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char('?');
    }
    return shown;
}

} // namespace

const QVector<CJournalSchema::Statement>& CJournalSchema::statements()
{
    return Statements;
}

QString CJournalSchema::refusal(sqlite3* database)
{
    // A QMap gives the journal's objects in name order, so the object named in a refusal is the
    // same on every run.
    const QHash<QString, _CSchemaObject>& own = systemObjects();
    QMap<QString, _CSchemaObject> found;
    QString error;
    if (!readObjects(database, &found, &error))
        return QStringLiteral("схема журнала не читается: %1").arg(error);
    for (auto object = found.cbegin(); object != found.cend(); ++object) {
        const auto expected = own.constFind(object.key());
        // An object is refused both when its name is unknown and when the name is known but its
        // type, table or stored SQL differ, e.g. a table of the system's name with an extra
        // column.
        if (expected == own.cend() || !(expected.value() == object.value()))
            return QStringLiteral("в журнале есть объект, которого система не создает: %1 %2")
                .arg(object.value().type, printable(object.key()));
    }
    // An empty journal, or one with only some of the objects, passes: absent objects are not
    // looked for here.
    return QString();
}
