// Guards the journal database files: the schema every process relies on, the lastChange
// triggers, levels that cannot hold a database, damaged files and the installation record.
#include "cjournalfixture.h"
#include "cnewfilewatch.h"
#include "cjournalsmanager.h"
#include "globalformat.h"

#include <QFileInfo>
#include <QTest>

#include <memory>
#include <sys/stat.h>

namespace {

// Start of the log line listing the open levels; with none open the line stops here, with no colon
// or list.
const QString LevelsLine = QStringLiteral("Открыты базы данных следующих уровней секретности");

// SQLite's table_info rows hold cid, name, type, notnull, default and pk; fields 1, 2, 3 and 5
// give strings such as "id INTEGER 0 1" for a nullable primary key.
QStringList columnsOf(const CJournalReader& reader, const QString& table)
{
    QStringList columns;
    for (const QVariantList& row : reader.rows(QStringLiteral("PRAGMA table_info(%1)").arg(table)))
        columns << QStringLiteral("%1 %2 %3 %4").arg(row.value(1).toString(), row.value(2).toString(),
                                                     row.value(3).toString(), row.value(5).toString());
    return columns;
}

// SQLite's datetime('now') writes UTC without a zone, so the parsed value is marked UTC before
// being compared with currentDateTimeUtc.
QDateTime utcFromSqlite(const QVariant& value)
{
    QDateTime time = QDateTime::fromString(value.toString(), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    time.setTimeSpec(Qt::UTC);
    return time;
}

// The current-user bits depend on who runs the test, so they are masked out, leaving the owner,
// group and other bits to compare.
QFile::Permissions permissionsWithoutUserBits(const QString& path)
{
    return QFileInfo(path).permissions() & ~QFile::Permissions(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
}

} // namespace

class tst_JournalDatabase : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void schemaColumns_data();
    void schemaColumns();
    void schemaObjectsAndIdIndexes();
    void reopeningKeepsRowsAndPermissions();
    void databaseIsNeverOpenToOthers();
    void updateSetsLastChangeInsertDoesNot_data();
    void updateSetsLastChangeInsertDoesNot();
    void unopenableLevelsAreSkipped_data();
    void unopenableLevelsAreSkipped();
    void damagedFileIsReportedAndKept();
    void installationRecord_data();
    void installationRecord();

private:
    // Gives each reader a name unique to the test function, data tag and level, for example
    // "schemaColumns_lastChange_2".
    QString name(int level) const
    {
        return QStringLiteral("%1_%2_%3").arg(QLatin1String(QTest::currentTestFunction()),
                                              QLatin1String(QTest::currentDataTag())).arg(level);
    }

    std::unique_ptr<CTestInstallation> m_tree;
};

void tst_JournalDatabase::init()
{
    // A fresh installation tree per test keeps databases and logs from one test out of the next.
    m_tree = std::make_unique<CTestInstallation>();
    QVERIFY(m_tree->isValid());
}

void tst_JournalDatabase::cleanup()
{
    // The manager singleton is dropped before its tree, and the next instance call starts from
    // scratch, which reopeningKeepsRowsAndPermissions also relies on.
    CJournalsManager::deleteInstance();
    m_tree.reset();
}

void tst_JournalDatabase::schemaColumns_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QStringList>("columns");
    // Each expected entry is name, type, not-null flag and primary-key flag, in column order.
    QTest::newRow("inputMessages") << "inputMessages"
                                   << QStringList{ "id INTEGER 0 1",       "messageId TEXT 1 0",   "dtCreated DATETIME 1 0",
                                                   "dtReceived DATETIME 1 0", "title TEXT 0 0",     "sender TEXT 1 0",
                                                   "receivers TEXT 1 0",   "statuses TEXT 1 0",    "statusesLast TEXT 1 0",
                                                   "attaches TEXT 0 0",    "attachesCount INT 1 0", "messageSize BIGINT 0 0",
                                                   "priority INT 1 0",     "deadline DATETIME 0 0" };
    QTest::newRow("outputMessages") << "outputMessages"
                                    << QStringList{ "id INTEGER 0 1",        "messageId TEXT 1 0",   "receiverFiltered TEXT 1 0",
                                                    "dtCreated DATETIME 1 0", "title TEXT 0 0",       "sender TEXT 1 0",
                                                    "receiver TEXT 1 0",     "statuses TEXT 1 0",    "statusesLast TEXT 1 0",
                                                    "attaches TEXT 0 0",     "attachesCount INT 1 0", "messageSize BIGINT 0 0",
                                                    "priority INT 1 0",      "deadline DATETIME 0 0" };
    QTest::newRow("transitMessages") << "transitMessages"
                                     << QStringList{ "id INTEGER 0 1",         "messageId TEXT 1 0",
                                                     "receiverFiltered TEXT 1 0", "dtCreated DATETIME 1 0",
                                                     "dtReceived DATETIME 1 0", "title TEXT 0 0",
                                                     "sender TEXT 1 0",        "receiver TEXT 1 0",
                                                     "statuses TEXT 1 0",      "statusesLast TEXT 1 0",
                                                     "attaches TEXT 0 0",      "attachesCount INT 1 0",
                                                     "messageSize BIGINT 0 0", "priority INT 1 0",
                                                     "deadline DATETIME 0 0" };
    QTest::newRow("userActions") << "userActions"
                                 << QStringList{ "id INTEGER 0 1",  "dt DATETIME 1 0",          "user TEXT 1 0",
                                                 "action TEXT 1 0", "typeDetails INTEGER 1 0", "details TEXT 0 0" };
    QTest::newRow("lastChange") << "lastChange" << QStringList{ "name TEXT 1 1", "value DATETIME 0 0" };
}

void tst_JournalDatabase::schemaColumns()
{
    QFETCH(QString, table);
    QFETCH(QStringList, columns);
    // The driver check precedes open; all four levels must then have the same columns.
    QVERIFY(CJournalsManager::instance()->checkDriver());
    QVERIFY(CJournalsManager::instance()->open());
    for (int level = 0; level < 4; ++level) {
        CJournalReader reader(*m_tree, level, name(level));
        QVERIFY(reader.isOpen());
        QCOMPARE(columnsOf(reader, table), columns);
    }
}

void tst_JournalDatabase::schemaObjectsAndIdIndexes()
{
    QVERIFY(CJournalsManager::instance()->open());
    // Only level 3 is inspected; internal sqlite_ objects are filtered out and the rest sorted by
    // type, then name.
    CJournalReader reader(*m_tree, 3, name(3));
    QStringList objects;
    for (const QVariantList& row :
         reader.rows(QStringLiteral("SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                                    "ORDER BY type, name")))
        objects << QStringLiteral("%1 %2 on %3").arg(row.value(0).toString(), row.value(1).toString(), row.value(2).toString());
    // Exactly one messageId index and one update trigger for each message table; userActions and
    // lastChange have neither.
    const QStringList expected = { "index inputMessages_messageId on inputMessages",
                                   "index outputMessages_messageId on outputMessages",
                                   "index transitMessages_messageId on transitMessages",
                                   "table inputMessages on inputMessages",
                                   "table lastChange on lastChange",
                                   "table outputMessages on outputMessages",
                                   "table transitMessages on transitMessages",
                                   "table userActions on userActions",
                                   "trigger inputMessages_triggerUpdate on inputMessages",
                                   "trigger outputMessages_triggerUpdate on outputMessages",
                                   "trigger transitMessages_triggerUpdate on transitMessages" };
    QCOMPARE(objects, expected);

    for (const QString table : { "inputMessages", "outputMessages", "transitMessages" }) {
        const QString trigger = reader.value(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = ?"),
                                             { table + QStringLiteral("_triggerUpdate") }).toString();
        // Each trigger records its table's name and the current time in lastChange after any
        // update.
        QVERIFY2(trigger.contains(QStringLiteral("AFTER UPDATE ON %1 BEGIN INSERT OR REPLACE INTO lastChange(name, "
                                                 "value) VALUES (  '%1',  datetime('now') ); END")
                                      .arg(table)),
                 qPrintable(trigger));
        // Column 3 of an EXPLAIN QUERY PLAN row is its detail text, which must name the messageId
        // index, proving lookups by messageId use it.
        const QString plan = reader.rows(QStringLiteral("EXPLAIN QUERY PLAN SELECT id FROM %1 WHERE messageId = 'x'").arg(table))
                                 .value(0).value(3).toString();
        QVERIFY2(plan.contains(QStringLiteral("INDEX %1_messageId").arg(table)), qPrintable(plan));
    }
}

void tst_JournalDatabase::reopeningKeepsRowsAndPermissions()
{
    QVERIFY(CJournalsManager::instance()->open());
    const QString path = m_tree->path(QStringLiteral("data/0/journals_2.2.db"));
    // A newly created database gets the configured permissions.
    QCOMPARE(permissionsWithoutUserBits(path), QFile::Permissions(0x6060));

    // A level 0 message to three receivers; the count read below shows it lands as three rows.
    const COrmixMessage message = journalMessage(QStringLiteral("m1"), 0, threeReceivers(), QDateTime::currentDateTime());
    QVERIFY(CJournalsManager::instance()->addOutputMessage(message));
    CJournalsManager::deleteInstance();
    // Narrowed to owner only while no manager holds the file.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));

    QVERIFY(CJournalsManager::instance()->open());
    // Reopening leaves permissions already closed to others as they are, and keeps the rows
    // written before.
    QCOMPARE(permissionsWithoutUserBits(path), QFile::Permissions(QFile::ReadOwner | QFile::WriteOwner));
    CJournalReader reader(*m_tree, 0, name(0));
    QCOMPARE(reader.value(QStringLiteral("SELECT count(*) FROM outputMessages")).toInt(), 3);
}

void tst_JournalDatabase::databaseIsNeverOpenToOthers()
{
    // With this mask a plainly created file would be readable by others, so the watch can only
    // pass if the manager restricts the mode itself.
    const mode_t oldMask = ::umask(022);
    const QString path = m_tree->path(QStringLiteral("data/0/journals_2.2.db"));
    QVERIFY(QDir().mkpath(m_tree->path(QStringLiteral("data/0"))));
    CNewFileWatch watch(m_tree->path(QStringLiteral("data/0")));
    // The watch records the modes of new entries in the folder while open runs, so a file briefly
    // open to others would be caught, not only its final state.
    const QList<uint> modes = watch.modesWhile([] { CJournalsManager::instance()->open(); });
    ::umask(oldMask);
    // The mask is restored before any assertion can leave the test early.
    QVERIFY(watch.isValid() && !modes.isEmpty());
    // Only the database matters here; the log folder may appear beside it meanwhile.
    for (const uint mode : modes) {
        if (S_ISREG(mode))
            QVERIFY2(!(mode & S_IRWXO), qPrintable(QString::number(mode, 8)));
    }

    // An existing database open to others is narrowed to the configured permissions.
    CJournalsManager::deleteInstance();
    // Widened to permissions open to others before the next open.
    QVERIFY(QFile::setPermissions(path, QFile::Permissions(0x6644)));
    QVERIFY(CJournalsManager::instance()->open());
    QCOMPARE(permissionsWithoutUserBits(path), QFile::Permissions(0x6060));
}

void tst_JournalDatabase::updateSetsLastChangeInsertDoesNot_data()
{
    QTest::addColumn<int>("journal");
    // The data tag doubles as the table name read back below.
    QTest::newRow("inputMessages") << int(MessageDirInput);
    QTest::newRow("outputMessages") << int(MessageDirOutput);
    QTest::newRow("transitMessages") << int(MessageDirTransit);
}

void tst_JournalDatabase::updateSetsLastChangeInsertDoesNot()
{
    QFETCH(int, journal);
    CJournalsManager* journals = CJournalsManager::instance();
    QVERIFY(journals->open());
    const COrmixMessage message = journalMessage(QStringLiteral("m1"), 1, threeReceivers(), QDateTime::currentDateTime());
    const QList<const CMessage*> messages = { &message };
    const QDateTime now = QDateTime::currentDateTime();
    // Messages go to level 1, so the reader opens that level.
    const QString table = QString::fromLatin1(QTest::currentDataTag());

    if (journal == MessageDirInput)
        QVERIFY(journals->addInputMessage(message, now));
    else if (journal == MessageDirOutput)
        QVERIFY(journals->addOutputMessage(message));
    else
        QVERIFY(journals->addTransitMessage(message, now, QStringLiteral("Узел"), { QStringLiteral("пунктб") }));
    CJournalReader reader(*m_tree, 1, name(1));
    // Inserting writes rows but leaves lastChange empty, since the triggers fire on update only.
    QCOMPARE(reader.value(QStringLiteral("SELECT count(*) FROM %1").arg(table)).toInt() > 0, true);
    QCOMPARE(reader.rows(QStringLiteral("SELECT name FROM lastChange")), QList<QVariantList>());

    // SQLite's time has whole seconds, so one second of margin is allowed on each side.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    // Each journal's status call updates its rows and so fires that table's trigger.
    if (journal == MessageDirInput)
        QVERIFY(journals->addInputMessageStatus(messages, now, CMessageStatusModel::Viewed, QString()));
    else if (journal == MessageDirOutput)
        QVERIFY(journals->addOutputMessageStatus(messages, now, CMessageStatusModel::Delivered, QString()));
    else
        QVERIFY(journals->addTransitMessageStatus(QStringLiteral("m1"), 1, QStringLiteral("пунктб"), now,
                                                  CMessageStatusModel::Delivered, QString()));
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);

    const QList<QVariantList> changes = reader.rows(QStringLiteral("SELECT name, value FROM lastChange"));
    // One update gives one lastChange row, named after the table.
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.first().value(0).toString(), table);
    const QDateTime changed = utcFromSqlite(changes.first().value(1));
    QVERIFY2(changed >= before && changed <= after,
             qPrintable(changes.first().value(1).toString()));
}

void tst_JournalDatabase::unopenableLevelsAreSkipped_data()
{
    QTest::addColumn<QList<int>>("fileInsteadOfFolder");
    QTest::addColumn<QList<int>>("folderInsteadOfDatabase");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("levelsLine");
    QTest::addColumn<QList<int>>("openLevels");
    // A level whose folder is a file is skipped, and open still succeeds while one level opens.
    QTest::newRow("levels 2 and 3 are files") << QList<int>{ 2, 3 } << QList<int>{} << true
                                              << LevelsLine + QStringLiteral(": 0, 1") << QList<int>{ 0, 1 };
    QTest::newRow("level 0 is a file") << QList<int>{ 0 } << QList<int>{} << true
                                       << LevelsLine + QStringLiteral(": 1, 2, 3") << QList<int>{ 1, 2, 3 };
    // With every level blocked, open fails and the log line has no list.
    QTest::newRow("no level") << QList<int>{ 1, 2, 3 } << QList<int>{ 0 } << false << LevelsLine << QList<int>{};
}

void tst_JournalDatabase::unopenableLevelsAreSkipped()
{
    QFETCH(QList<int>, fileInsteadOfFolder);
    QFETCH(QList<int>, folderInsteadOfDatabase);
    QFETCH(bool, result);
    QFETCH(QString, levelsLine);
    QFETCH(QList<int>, openLevels);
    for (int level : fileInsteadOfFolder)
        QVERIFY(blockLevel(*m_tree, level));
    for (int level : folderInsteadOfDatabase)
        QVERIFY(QDir().mkpath(m_tree->path(QStringLiteral("data/%1/journals_2.2.db").arg(level))));

    QCOMPARE(CJournalsManager::instance()->open(), result);
    QVERIFY2(journalLogText(*m_tree).contains(levelsLine + QStringLiteral("\r\n")), qPrintable(levelsLine));
    // A connection exists for exactly the levels that opened.
    for (int level = 0; level < 4; ++level)
        QCOMPARE(QSqlDatabase::contains(CJournalsManager::connectionName(level)), openLevels.contains(level));

    // Every row operation on a missing level fails with the level and the id in the log
    // of that level, or of a higher one when its own cannot be written; never in a lower
    // level's log, so that with no such log the line is lost.
    const int level = fileInsteadOfFolder.first();
    const COrmixMessage message = journalMessage(QStringLiteral("m-unopened"), level, threeReceivers(), QDateTime::currentDateTime());
    QVERIFY(!CJournalsManager::instance()->addInputMessage(message, QDateTime::currentDateTime()));
    const QString line = QStringLiteral("Не удалось добавить запись в таблицу inputMessages базы данных журналов уровня %1. Нет "
                                        "соединения с базой данных журналов (id: m-unopened)")
                             .arg(level);
    // Worked through: with 2 and 3 blocked no higher log exists, so the line is lost; with only 0
    // blocked, level 1 can log it; with 1, 2 and 3 blocked, none can.
    bool higherLog = false;
    for (int higher = level + 1; higher < 4; ++higher)
        higherLog = higherLog || !fileInsteadOfFolder.contains(higher);
    QCOMPARE(journalLogText(*m_tree).contains(line), higherLog);
    for (int lower = 0; lower < level; ++lower)
        QVERIFY(!levelLogText(*m_tree, lower).contains(line));

    CJournalsManager::deleteInstance();
    // Releasing the manager removes every level's connection.
    for (int level = 0; level < 4; ++level)
        QVERIFY(!QSqlDatabase::contains(CJournalsManager::connectionName(level)));
}

void tst_JournalDatabase::damagedFileIsReportedAndKept()
{
    QVERIFY(QDir().mkpath(m_tree->path(QStringLiteral("data/1"))));
    const QString path = m_tree->path(QStringLiteral("data/1/journals_2.2.db"));
    // 1400 bytes of text that SQLite cannot read as a database.
    const QByteArray garbage = QByteArray("not a journal ").repeated(100);
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(garbage), qint64(garbage.size()));
    }
    // open succeeds on the other levels, and the log carries SQLite's own reason for level 1.
    QVERIFY(CJournalsManager::instance()->open());
    QVERIFY(journalLogText(*m_tree).contains(
        QStringLiteral("Не удалось открыть базу данных журналов уровня 1: схема журнала не читается: file is not a database. "
                       "Файл оставлен как есть")));
    QVERIFY(journalLogText(*m_tree).contains(LevelsLine + QStringLiteral(": 0, 2, 3\r\n")));
    QVERIFY(!QSqlDatabase::contains(CJournalsManager::connectionName(1)));
    CJournalsManager::deleteInstance();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The damaged file is left byte for byte, neither overwritten nor recreated.
    QCOMPARE(file.readAll(), garbage);
}

void tst_JournalDatabase::installationRecord_data()
{
    QTest::addColumn<QList<int>>("blocked");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QList<int>>("recorded");
    QTest::newRow("all levels") << QList<int>{} << true << QList<int>{ 0, 1, 2, 3 };
    // init writes one userActions row per level upward and stops at the first it cannot write, so
    // level 3 gets none.
    QTest::newRow("level 2 not open stops the walk") << QList<int>{ 2 } << false << QList<int>{ 0, 1 };
}

void tst_JournalDatabase::installationRecord()
{
    QFETCH(QList<int>, blocked);
    QFETCH(bool, result);
    QFETCH(QList<int>, recorded);
    for (int level : blocked)
        QVERIFY(blockLevel(*m_tree, level));
    // open still succeeds with level 2 blocked; only init reports failure.
    QVERIFY(CJournalsManager::instance()->open());
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    QCOMPARE(CJournalsManager::instance()->init(), result);
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);

    for (int level = 0; level < 4; ++level) {
        // Blocked levels have no database to read.
        if (blocked.contains(level))
            continue;
        CJournalReader reader(*m_tree, level, name(level));
        const QList<QVariantList> rows =
            reader.rows(QStringLiteral("SELECT dt, user, action, typeDetails, details IS NULL FROM userActions"));
        QCOMPARE(rows.size(), recorded.contains(level) ? 1 : 0);
        if (rows.isEmpty())
            continue;
        const QVariantList& row = rows.first();
        QVERIFY2(row.value(0).toDateTime() >= before && row.value(0).toDateTime() <= after,
                 qPrintable(row.value(0).toString()));
        QCOMPARE(row.value(1).toString(), Global::currentUserName());
        QCOMPARE(row.value(2).toString(), QStringLiteral("Установка программы"));
        // The installation record has type 0 and no details.
        QCOMPARE(row.value(3).toInt(), 0);
        QCOMPARE(row.value(4).toInt(), 1);
    }
    // The failure names the level where the walk stopped.
    if (!result) {
        QVERIFY(journalLogText(*m_tree).contains(
            QStringLiteral("Не удалось добавить запись в таблицу userActions базы данных журналов уровня 2.")));
    }
}

QTEST_GUILESS_MAIN(tst_JournalDatabase)
#include "tst_journaldatabase.moc"
