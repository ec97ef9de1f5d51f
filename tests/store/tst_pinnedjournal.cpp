// Guards the opening of a journal that the level's users may write: only the schema the
// system makes is taken (a view, trigger, table or index of the writer's own is refused
// and the file left as it is), no statement runs past its time, and a lock held by
// another connection is waited for only briefly.

#include "cjournalschema.h"
#include "cpinnedjournal.h"
#include "ctestinstallation.h"
#include "globalpaths.h"

#include <QCryptographicHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

namespace {

// SHA-256 of the journal file, or an empty array if the file cannot be read. Taken before and
// after opening to show that neither mode changes the file.
QByteArray digestOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256) : QByteArray();
}

// The journal of level 0 as its writer makes it: the system's statements (all, or
// those up to count), then the writer's own.
bool writeJournal(int count, const QStringList& own)
{
    // Starts false so that a failed open leaves it false. Each exec runs only while every earlier
    // step succeeded, because && stops at the first failure.
    bool written = false;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("writer"));
        database.setDatabaseName(Global::journalsFilePath(0));
        QSqlQuery query(database);
        written = database.open();
        const QVector<CJournalSchema::Statement>& statements = CJournalSchema::statements();
        // A count at or above the number of statements takes them all; 0 takes none.
        for (int i = 0; i < statements.size() && i < count; ++i)
            written = written && query.exec(QString::fromUtf8(statements.at(i).sql));
        for (const QString& statement : own)
            written = written && query.exec(statement);
    }
    // The inner block ends first, so the database and query handles are gone before the connection
    // is removed. Qt warns if a connection is removed while a handle still uses it.
    QSqlDatabase::removeDatabase(QStringLiteral("writer"));
    return written;
}

} // namespace

class tst_PinnedJournal : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void onlyTheSystemsSchemaIsTaken_data();
    void onlyTheSystemsSchemaIsTaken();
    void statementEndsAtItsTime();
    void lockIsWaitedForBriefly();
    void missingJournalIsMadeOnlyWhenAsked();

private:
    std::unique_ptr<CTestInstallation> m_tree;
};

void tst_PinnedJournal::init()
{
    m_tree = std::make_unique<CTestInstallation>();
    // The journal's folder must exist before writeJournal can create the file in it.
    QVERIFY(QDir().mkpath(Global::levelDataDir(0).absolutePath()));
}

void tst_PinnedJournal::cleanup()
{
    // Dropping the installation after each slot removes its files before the next init.
    m_tree.reset();
}

void tst_PinnedJournal::onlyTheSystemsSchemaIsTaken_data()
{
    const int all = CJournalSchema::statements().size();
    QTest::addColumn<int>("systemStatements");
    QTest::addColumn<QStringList>("own");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("the whole schema") << all << QStringList() << QString();
    QTest::newRow("an empty database") << 0 << QStringList() << QString();
    // The schema without its last three statements is still accepted, so an incomplete system
    // schema is not refused.
    QTest::newRow("tables without their indexes") << all - 3 << QStringList() << QString();
    // A recursive view stands in the place of a table, with an INSTEAD OF trigger on it. The
    // refusal must name the view.
    QTest::newRow("a recursive view in place of a table")
        << 0
        << QStringList { QStringLiteral("CREATE VIEW inputMessages AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                        "SELECT x AS messageId, '' AS statuses, '' AS statusesLast FROM c"),
                         QStringLiteral("CREATE TRIGGER spin INSTEAD OF UPDATE ON inputMessages BEGIN SELECT 1; END") }
        << "view inputMessages";
    QTest::newRow("a trigger of its own")
        << all << QStringList { QStringLiteral("CREATE TRIGGER mine AFTER UPDATE ON outputMessages BEGIN DELETE FROM userActions; END") }
        << "trigger mine";
    // The first five system statements, then a trigger that takes the system's name but has a
    // different body. It is refused, so the trigger's body counts, not just its name.
    QTest::newRow("the system's trigger with another body")
        << 5
        << QStringList { QStringLiteral("CREATE TRIGGER inputMessages_triggerUpdate AFTER UPDATE ON inputMessages BEGIN "
                                        "DELETE FROM userActions; END") }
        << "trigger inputMessages_triggerUpdate";
    QTest::newRow("a table of its own") << all << QStringList { QStringLiteral("CREATE TABLE extra (x)") } << "table extra";
    // An index on an expression rather than on plain columns is refused and named.
    QTest::newRow("an index on an expression")
        << all << QStringList { QStringLiteral("CREATE INDEX slow ON inputMessages (length(statuses) * 2)") } << "index slow";
}

void tst_PinnedJournal::onlyTheSystemsSchemaIsTaken()
{
    QFETCH(int, systemStatements);
    QFETCH(QStringList, own);
    QFETCH(QString, refusal);

    QVERIFY(writeJournal(systemStatements, own));
    const QByteArray before = digestOf(Global::journalsFilePath(0));
    // Both modes must reach the same verdict.
    for (CPinnedJournal::Mode mode : { CPinnedJournal::ReadOnly, CPinnedJournal::ReadWrite }) {
        CPinnedJournal journal(0, QStringLiteral("journal"), mode);
        const QString error = journal.open();
        if (refusal.isEmpty()) {
            QCOMPARE(error, QString());
            QVERIFY(journal.database().isOpen());
        } else {
            // The error must end with the kind and name of the object that was refused.
            QVERIFY2(error.endsWith(refusal), qPrintable(error));
            // After a refusal, the connection named "journal" is no longer registered.
            QVERIFY(!QSqlDatabase::contains(QStringLiteral("journal")));
        }
    }
    // After both modes have run, the file's digest is unchanged.
    QCOMPARE(digestOf(Global::journalsFilePath(0)), before);
}

void tst_PinnedJournal::statementEndsAtItsTime()
{
    QVERIFY(writeJournal(CJournalSchema::statements().size(), {}));
    CPinnedJournal journal(0, QStringLiteral("journal"), CPinnedJournal::ReadOnly);
    // The first limit, set here to 200, is the statement time; the second is left at its default.
    journal.setLimits(200, CPinnedJournal::DefaultBusyWaitMs);
    QCOMPARE(journal.open(), QString());
    QSqlQuery endless(journal.database());
    // An endless recursive query must stop with an error mentioning an interrupt rather than run
    // on.
    QVERIFY(!endless.exec(QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c")));
    QVERIFY2(endless.lastError().text().contains(QStringLiteral("interrupt")), qPrintable(endless.lastError().text()));
    // The next statement has a time of its own.
    QSqlQuery next(journal.database());
    QVERIFY2(next.exec(QStringLiteral("SELECT count(*) FROM inputMessages")), qPrintable(next.lastError().text()));
}

void tst_PinnedJournal::lockIsWaitedForBriefly()
{
    QVERIFY(writeJournal(CJournalSchema::statements().size(), {}));
    // A separate connection takes an exclusive lock on the journal.
    QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
    holder.setDatabaseName(Global::journalsFilePath(0));
    QVERIFY(holder.open());
    QSqlQuery(holder).exec(QStringLiteral("BEGIN EXCLUSIVE"));
    {
        CPinnedJournal journal(0, QStringLiteral("journal"), CPinnedJournal::ReadWrite);
        // The busy wait is set to 100 while the other limit keeps its default. open must give up
        // with an error mentioning "locked" instead of waiting for the holder.
        journal.setLimits(CPinnedJournal::DefaultStatementTimeMs, 100);
        const QString error = journal.open();
        QVERIFY2(error.contains(QStringLiteral("locked")), qPrintable(error));
    }
    // The lock is released and the handle cleared before the connection is removed, so Qt has no
    // handle left in use.
    QSqlQuery(holder).exec(QStringLiteral("ROLLBACK"));
    holder.close();
    holder = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("holder"));
}

void tst_PinnedJournal::missingJournalIsMadeOnlyWhenAsked()
{
    {
        CPinnedJournal journal(0, QStringLiteral("journal"), CPinnedJournal::ReadWrite);
        QVERIFY(!journal.exists());
        // ReadWrite does not create a missing journal: open returns an error and no file appears.
        QVERIFY(!journal.open().isEmpty());
    }
    QVERIFY(!QFileInfo::exists(Global::journalsFilePath(0)));
    // Only Create mode makes the file, after which exists is true and the connection accepts the
    // schema's first statement.
    CPinnedJournal journal(0, QStringLiteral("journal"), CPinnedJournal::Create);
    QCOMPARE(journal.open(), QString());
    QVERIFY(journal.exists());
    QSqlQuery query(journal.database());
    QVERIFY(query.exec(QString::fromUtf8(CJournalSchema::statements().first().sql)));
}

QTEST_GUILESS_MAIN(tst_PinnedJournal)
#include "tst_pinnedjournal.moc"
