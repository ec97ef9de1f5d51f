#pragma once

#include <QString>
#include <QVector>

struct sqlite3;

// The schema of the journal databases: the tables, triggers and indexes the transport
// daemon makes in every level's "journals_2.2.db", and the check that a database holds
// nothing else. A journal lies in a tree its level's users may write, so whatever its
// schema says runs with the rights of whoever opens it: a view or trigger of theirs
// could spin for ever or write elsewhere. Only the system's own objects, exactly as
// its statements make them (SQLite's stored text of each), are taken; some of them
// may be missing (a journal made before an index was added, or made just now).
// Thread: any.
class CJournalSchema
{
public:
    struct Statement
    {
        const char* sql;
        const char* object; // as a failure message names it
    };

    // The statements that make the schema (IF NOT EXISTS each), in the order they run.
    static const QVector<Statement>& statements();

    // Empty when every object of the open database is one the statements make, with
    // the same definition; else the refusal, naming the first object that is not.
    static QString refusal(sqlite3* database);
};
