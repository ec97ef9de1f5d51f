#pragma once

#include "folderhandle.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>

#include <memory>

struct _CJournalLimits;

// A secrecy level's journal ("journals_2.2.db" in the level's data folder) opened as
// the hostile input it may be: the level's users may write the file and its folder.
//
// - The file is reached only through the level folder's descriptor: the Qt SQL
//   connection gets a name whose SQLite file calls install() routes through that
//   folder, where the database and its rollback journal are opened only as files of
//   the folder's own (Platform::FolderHandle::open), never through a link,
//   whatever is swapped meanwhile.
// - The connection runs with SQLite's defensive options (SQLITE_DBCONFIG_DEFENSIVE,
//   trusted_schema off, cell size checks, values of at most MaxValueBytes).
// - Its schema must be the system's own (CJournalSchema): a journal with any other
//   view, trigger, table or index is refused and left as it is.
// - Every statement runs for at most the statement time and waits at most the busy
//   wait for another connection's lock; then it fails ("interrupted", "locked"). At
//   the stop of the thread that steps it (CThreadStop), a statement that runs long or
//   waits for a lock fails at once.
//
// Rights stay the caller's: a process working for another account runs the whole life
// of the object with that account's file rights (Platform::ThreadCredentials).
//
// Typical use, in one thread:
//
//     CPinnedJournal journal(level, QStringLiteral("journals_export_0"), CPinnedJournal::ReadOnly);
//     const QString error = journal.open();   // empty: open, schema checked
//     QSqlQuery query(journal.database());
//
// Lives in one thread; the connection lives as long as the object.
class CPinnedJournal
{
public:
    enum Mode {
        ReadOnly,
        ReadWrite, // a missing database is never made
        Create     // as ReadWrite; a missing database is made, empty, with the configured file mode
    };

    static const int DefaultStatementTimeMs = 5000;
    static const int DefaultBusyWaitMs = 500;
    static const int MaxValueBytes = 64 * 1024 * 1024;

    CPinnedJournal(int level, const QString& connectionName, Mode mode);
    ~CPinnedJournal();

    // Before open: the longest run of one statement and the longest wait for a lock.
    void setLimits(int statementTimeMs, int busyWaitMs);

    // Whether anything stands at the journal's name (a missing journal is never opened
    // unless made).
    bool exists() const;
    // Opens the connection and checks the schema: empty on success, else why not (the
    // database's error text or the schema's refusal). A refused connection is closed.
    QString open();
    QSqlDatabase database() const;

    // Routes SQLite's file calls for the names of pinned journals through their folders;
    // once per process (later calls do nothing), before the first journal is opened.
    static void install();

private:
    Q_DISABLE_COPY(CPinnedJournal)

    QString makeMissing() const;
    QString connectDatabase();
    // The defensive options and the limits on the open connection; empty on success.
    QString harden();
    void close();

    Platform::FolderHandle m_folder;
    QByteArray m_name;
    quint64 m_id;
    QString m_connectionName;
    Mode m_mode;
    std::unique_ptr<_CJournalLimits> m_limits; // read by SQLite's callbacks while the connection lives
};
