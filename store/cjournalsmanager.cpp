/*
 * Writes and reads the per-level message journals: one SQLite connection per secrecy level, opened
 * through CPinnedJournal and kept in a process-wide table, with prepared statements cached per
 * connection. Insert methods add rows for input, output and transit messages; status methods
 * append a line to a row's statuses text, set statusesLast and emit wasUpdate for the direction.
 * Transactions are per level, except while commitTogether runs, when the operations' own
 * transactions stand aside and its per-level ones commit everything at the end. The instance is a
 * singleton made on first use; a level's writes reach a database only after open or openLevel
 * succeeded for it.
 */
#include "cjournalsmanager.h"

#include "_cfunctiondebug.h"
#include "cjournalschema.h"
#include "cloglevelscope.h"
#include "cormixmessage.h"
#include "cpinnedjournal.h"
#include "csettings.h"
#include "globaldebug.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globalformat.h"
#include "globallevels.h"
#include "globalpaths.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const QString Source = QStringLiteral("CJournalsManager");
// Applied to the permissions from permissionsFromMode before they are compared with the configured
// ones: only bits inside this mask can make a file count as too open.
const int OthersAndGroupBits = 0x00FF;

// Guards only the creation and swap of g_instance; the instance's own methods take no lock.
QMutex g_instanceMutex;
CJournalsManager* g_instance = nullptr;

// Named placeholders: bindMessage fills the columns the three tables share, and each caller's row
// hash fills the rest.
const QString OutputInsert = QStringLiteral(
    "INSERT INTO outputMessages (messageId, receiverFiltered, dtCreated, title, sender, receiver, statuses, "
    "statusesLast, attaches, attachesCount, messageSize, priority, deadline) VALUES (:messageId, :receiverFiltered, "
    ":dtCreated, :title, :sender, :receiver, :statuses, :statusesLast, :attaches, :attachesCount, :messageSize, "
    ":priority, :deadline)");
const QString InputInsert = QStringLiteral(
    "INSERT INTO inputMessages (messageId, dtCreated, dtReceived, title, sender, receivers, statuses, statusesLast, "
    "attaches, attachesCount, messageSize, priority, deadline) VALUES (:messageId, :dtCreated, :dtReceived, :title, "
    ":sender, :receivers, :statuses, :statusesLast, :attaches, :attachesCount, :messageSize, :priority, :deadline)");
const QString TransitInsert = QStringLiteral(
    "INSERT INTO transitMessages (messageId, receiverFiltered, dtCreated, dtReceived, title, sender, receiver, "
    "statuses, statusesLast, attaches, attachesCount, messageSize, priority, deadline) VALUES (:messageId, "
    ":receiverFiltered, :dtCreated, :dtReceived, :title, :sender, :receiver, :statuses, :statusesLast, :attaches, "
    ":attachesCount, :messageSize, :priority, :deadline)");

// What the list forms of the status operations differ in.
struct StatusTable
{
    MessageDirType dirType;
    QString name;
    QString oneLog;  // path, id, status name
    QString manyLog; // count with its noun, status name
    QString oneNoun; // of the count, in the genitive: for 21 as for 1
    QString manyNoun;
};

const StatusTable InputStatuses = {
    MessageDirInput,
    QStringLiteral("inputMessages"),
    QStringLiteral("Изменение статуса входящего сообщения '%1'(id: %2) на '%3'"),
    QStringLiteral("Изменение статуса %1 на %2"),
    QStringLiteral("входящего сообщения"),
    QStringLiteral("входящих сообщений"),
};
const StatusTable OutputStatuses = {
    MessageDirOutput,
    QStringLiteral("outputMessages"),
    QStringLiteral("Изменение статуса исходящего сообщения '%1'(id: %2) на '%3'"),
    QStringLiteral("Изменение статуса %1 на '%2'"),
    QStringLiteral("исходящего сообщения"),
    QStringLiteral("исходящих сообщений"),
};
const StatusTable TransitStatuses = {
    MessageDirTransit,
    QStringLiteral("transitMessages"),
    QStringLiteral("Изменение статуса транзитного сообщения '%1'(id: %2) на '%3'"),
    QStringLiteral("Изменение статуса %1 на '%2'"),
    QStringLiteral("транзитного сообщения"),
    QStringLiteral("транзитных сообщений"),
};

void logAction(const QString& text)
{
    Global::debug(Source, text, Global::JournalsCategory);
}

void logAlways(const QString& text)
{
    Global::debug(Source, text, 0);
}

// table, level, error, id
void logInsertFailure(const QString& table, int level, const QString& error, const QString& messageId)
{
    logAlways(QStringLiteral("Не удалось добавить запись в таблицу %1 базы данных журналов уровня %2. %3 (id: %4)")
                 .arg(table, QString::number(level), error, messageId));
}

void logStatusFailure(const QString& table, int level, const QString& error, const QString& messageId)
{
    logAlways(QStringLiteral("Не удалось добавить статус к сообщению в таблицу %1 базы данных журналов уровня %2. %3 (id: %4)")
                 .arg(table, QString::number(level), error, messageId));
}

// The highest level of the messages: a line about them all is read there.
int highestLevel(const QList<const CMessage*>& messages)
{
    // Secrecies at or above SecrecyLevelCount are skipped and those below -1 never beat the start:
    // secrecies 1 and 3 give 3, an empty list gives -1.
    int level = -1;
    for (const CMessage* message : messages) {
        if (message->secrecy < Global::SecrecyLevelCount)
            level = qMax(level, message->secrecy);
    }
    return level;
}

// The connection of a level, opened if it was closed; invalid when the process holds none.
QSqlDatabase journalDatabase(int level)
{
    const QString name = CJournalsManager::connectionName(level);
    // An unknown name gives an invalid QSqlDatabase, which the statement and transaction classes
    // below treat as no connection.
    return QSqlDatabase::contains(name) ? QSqlDatabase::database(name) : QSqlDatabase();
}

// Statements stay prepared on their connection from one call to the next: parsing one
// costs more than running it. Kept per connection name and SQL text, used only by the
// thread that owns the connections, and dropped with the connection. Never freed: a
// statement must not outlive its driver at the end of the process.
QHash<QString, QHash<QString, QSqlQuery>>& preparedStatements()
{
    static auto* statements = new QHash<QString, QHash<QString, QSqlQuery>>;
    return *statements;
}

// The journal each level's connection is opened on, used only by the thread that owns
// the connections. Never freed, as the statements above.
std::unique_ptr<CPinnedJournal>& pinnedJournal(int level)
{
    static auto* journals = new std::array<std::unique_ptr<CPinnedJournal>, Global::SecrecyLevelCount>;
    // at() throws std::out_of_range for a level outside 0 to SecrecyLevelCount-1 rather than
    // reading past the array.
    return journals->at(size_t(level));
}

// The statements go before the journal that closes the database.
void removeConnection(int level)
{
    const QString name = CJournalsManager::connectionName(level);
    preparedStatements().remove(name);
    pinnedJournal(level).reset();
    // Removal comes last, after the cached queries and the journal holding the connection are
    // gone, so no copy of the connection is still in use.
    if (QSqlDatabase::contains(name))
        QSqlDatabase::removeDatabase(name);
}

// A statement prepared on the connection of one level, from the kept ones when it was
// prepared before. Without an open connection it fails by itself: a QSqlQuery made on
// an invalid database would run on Qt's default connection instead. At its end the
// statement is reset, so that a read releases its lock on the database.
class _CJournalStatement
{
public:
    // The first use of an SQL text on a connection prepares and keeps it; later uses take the kept
    // query, whose bound values carry over until rebound, so each use here binds every placeholder
    // again.
    _CJournalStatement(const QSqlDatabase& database, const QString& sql)
        : m_connected(database.isValid() && database.isOpen())
    {
        if (!m_connected)
            return;
        QHash<QString, QSqlQuery>& kept = preparedStatements()[database.connectionName()];
        auto found = kept.find(sql);
        if (found == kept.end()) {
            // Built from the driver's result, not from the database object, and forward-only, so
            // the driver does not keep the rows already read.
            QSqlQuery query(database.driver()->createResult());
            query.setForwardOnly(true);
            if (!query.prepare(sql)) {
                // A failed prepare is not kept, so the next use tries again; m_failed holds it
                // only for errorText.
                m_failed = query;
                return;
            }
            found = kept.insert(sql, query);
        }
        m_query = &found.value();
    }
    ~_CJournalStatement()
    {
        // finish releases the result set and its read lock while the query stays prepared for its
        // next use.
        if (m_query)
            m_query->finish();
    }

    void bind(const QString& placeholder, const QVariant& value)
    {
        if (m_query)
            m_query->bindValue(placeholder, value);
    }
    // With no prepared query exec returns false, and errorText then names the missing connection
    // or the prepare error.
    bool exec() { return m_query && m_query->exec(); }
    QSqlQuery& query() { return m_query ? *m_query : m_failed; }
    QString errorText() const
    {
        if (!m_connected)
            return QStringLiteral("Нет соединения с базой данных журналов");
        return (m_query ? *m_query : m_failed).lastError().text();
    }

private:
    Q_DISABLE_COPY(_CJournalStatement)
    bool m_connected;
    QSqlQuery* m_query = nullptr;
    QSqlQuery m_failed; // a statement that did not prepare, for its error
};

// Set while commitTogether runs its operations: their transactions join its own.
bool g_committingTogether = false;

// A transaction on one level. A failed statement inside it does not roll back the rows
// written before it; a failed commit does, and is reported.
class _CJournalTransaction
{
public:
    // While commitTogether runs m_active is false, so commit returns true without committing and
    // the outer transaction carries the rows. An invalid or closed database, or a refused
    // transaction(), also leaves it inactive and its commit true.
    explicit _CJournalTransaction(QSqlDatabase database)
        : m_database(std::move(database))
        , m_active(!g_committingTogether && m_database.isValid() && m_database.isOpen() && m_database.transaction())
    {
    }

    // ids names the messages whose rows the transaction holds.
    bool commit(int level, const QString& ids = QString())
    {
        // An inactive transaction reports success; only a real commit that fails is logged and
        // rolled back.
        if (!m_active || m_database.commit())
            return true;
        QString text = QStringLiteral("Не удалось сохранить изменения в базе данных журналов уровня %1. %2")
                           .arg(QString::number(level), m_database.lastError().text());
        if (!ids.isEmpty())
            text += QStringLiteral(" (id: %1)").arg(ids);
        logAlways(text);
        // The rollback ends the transaction a failed commit leaves open, so the connection's next
        // statements do not run inside it.
        m_database.rollback();
        return false;
    }

private:
    QSqlDatabase m_database;
    bool m_active;
};

QString stamp(const QDateTime& time)
{
    // Every time is shown in local time, day first, whatever its time spec.
    return time.toLocalTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
}

// Tabs and line feeds separate the fields and lines of the status and attachment texts;
// inside a field (details that came from another workstation, say) they would forge
// fields or whole status lines for every reader of the journal.
QString fieldText(QString text)
{
    for (QChar& c : text) {
        if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            c = QLatin1Char(' ');
    }
    return text;
}

QString withDetails(const QString& name, const QString& details)
{
    // Details follow the name in parentheses, "N" and "x" giving "N (x)", the form hasStatus
    // recognises; tabs and line feeds in them become spaces.
    return details.isEmpty() ? name : QStringLiteral("%1 (%2)").arg(name, fieldText(details));
}

QString transitLine(const QDateTime& time, CMessageStatusModel::Status status, const QString& details)
{
    // Time and status only, with no user field; the leading line feed lets the line be appended to
    // an existing history.
    return QStringLiteral("\n%1\t%2").arg(stamp(time), withDetails(CMessageStatusModel::statusName(status), details));
}

// The line the list forms append to input and output rows.
QString listLine(MessageDirType type, const QDateTime& time, CMessageStatusModel::Status status, const QString& details)
{
    if (type == MessageDirTransit)
        return transitLine(time, status, details);
    // Input statuses whose values lie from Viewed to Deleted, and output Created and
    // DeletedBySender, name the current user; any other status gets a single space in the user
    // field.
    const bool byUser = type == MessageDirInput
                            ? status >= CMessageStatusModel::Viewed && status <= CMessageStatusModel::Deleted
                            : status == CMessageStatusModel::Created || status == CMessageStatusModel::DeletedBySender;
    const QString name = CMessageStatusModel::statusName(status);
    QString user = byUser ? Global::currentUserName() : QStringLiteral(" ");
    QString text = name;
    if (!details.isEmpty()) {
        // For the two deletions details fill the user field instead; for other statuses they go in
        // parentheses after the name.
        if (status == CMessageStatusModel::Deleted || status == CMessageStatusModel::DeletedBySender)
            user = fieldText(details);
        else
            text = withDetails(name, details);
    }
    return QStringLiteral("\n%1\t%2\t%3").arg(stamp(time), text, user);
}

// The line appended to the row of one output receiver.
QString outputReceiverLine(const QDateTime& time, CMessageStatusModel::Status status, const QString& details)
{
    const QString name = CMessageStatusModel::statusName(status);
    // Only DeletedBySender with details puts them in the third field; every other case keeps them
    // in parentheses and leaves a single space there.
    if (status == CMessageStatusModel::DeletedBySender && !details.isEmpty())
        return QStringLiteral("\n%1\t%2\t%3").arg(stamp(time), name, fieldText(details));
    return QStringLiteral("\n%1\t%2\t%3").arg(stamp(time), withDetails(name, details), QStringLiteral(" "));
}

// Whether a line of a status history already holds the status: its status field is the
// name itself or the name with details. A longer name that merely begins with it
// ("Удалено отправителем" for "Удалено") is another status.
bool hasStatus(const QString& statuses, const QString& name)
{
    // Field 1 is the status in all line forms: with name "A", a line "t\tA (x)" matches, "t\tAB"
    // does not, and a line with no tab is skipped.
    const QString detailed = name + QStringLiteral(" (");
    for (const QStringRef& line : statuses.splitRef(QLatin1Char('\n'))) {
        const QVector<QStringRef> fields = line.split(QLatin1Char('\t'));
        if (fields.size() < 2)
            continue;
        const QStringRef& field = fields.at(1);
        if (field == name || (field.startsWith(detailed) && field.endsWith(QLatin1Char(')'))))
            return true;
    }
    return false;
}

QVariant attachesValue(const CMessage& message)
{
    // No attachments binds a null string, so the column is NULL rather than empty text.
    if (message.attachments.isEmpty())
        return QVariant(QVariant::String);
    QStringList lines;
    lines.reserve(message.attachments.size());
    for (const MessageAttach& attach : message.attachments)
        lines << QStringLiteral("%1\t%2\t%3").arg(fieldText(attach.name), Global::sizeToString(attach.size), fieldText(attach.note));
    return lines.join(QLatin1Char('\n'));
}

void bindMessage(_CJournalStatement& statement, const COrmixMessage& message)
{
    statement.bind(QStringLiteral(":messageId"), message.messageId);
    statement.bind(QStringLiteral(":dtCreated"), message.created);
    statement.bind(QStringLiteral(":title"), message.title);
    statement.bind(QStringLiteral(":sender"), message.sender);
    statement.bind(QStringLiteral(":attaches"), attachesValue(message));
    statement.bind(QStringLiteral(":attachesCount"), message.attachments.size());
    statement.bind(QStringLiteral(":messageSize"), message.totalSize);
    statement.bind(QStringLiteral(":priority"), int(message.priority));
    // A missing deadline binds a null datetime; the other columns of the table come from each
    // row's hash.
    statement.bind(QStringLiteral(":deadline"),
                   message.deadline.isValid() ? QVariant(message.deadline) : QVariant(QVariant::DateTime));
}

// Inserts rows of one message: the message's columns are bound to every row, each entry
// of rows adds the values of its own row. A failed row is logged and the others are
// still written.
bool insertRows(const QString& table, const QString& sql, const COrmixMessage& message, const QList<QVariantHash>& rows,
                bool inTransaction)
{
    // The creation time is checked before any row, since dtCreated is NOT NULL in every message
    // table.
    if (!message.created.isValid()) {
        logInsertFailure(table, message.secrecy, QStringLiteral("Недопустимое время создания сообщения."),
                         message.messageId);
        return false;
    }
    const QSqlDatabase database = journalDatabase(message.secrecy);
    // With inTransaction the rows share one transaction made here; otherwise they run in whatever
    // transaction the caller holds.
    std::unique_ptr<_CJournalTransaction> transaction;
    if (inTransaction)
        transaction = std::make_unique<_CJournalTransaction>(database);
    _CJournalStatement statement(database, sql);
    bindMessage(statement, message);
    bool result = true;
    // Each row's values overwrite the previous row's bindings while the message's stay; an empty
    // rows list writes nothing and returns true unless the commit fails.
    for (const QVariantHash& row : rows) {
        for (auto it = row.cbegin(); it != row.cend(); ++it)
            statement.bind(it.key(), it.value());
        if (!statement.exec()) {
            logInsertFailure(table, message.secrecy, statement.errorText(), message.messageId);
            result = false;
        }
    }
    // A failed commit rolls back every row, so the result turns false even when each exec
    // succeeded.
    if (transaction && !transaction->commit(message.secrecy, message.messageId))
        result = false;
    return result;
}

// inTransaction: the caller holds a transaction on the level of every message.
bool appendListStatus(const StatusTable& table, const QList<const CMessage*>& messages, const QDateTime& dateTime,
                      CMessageStatusModel::Status status, const QString& details, bool inTransaction = false)
{
    const QString name = CMessageStatusModel::statusName(status);
    // One message is logged with its path and id, several only by their count.
    if (messages.size() == 1)
        logAction(table.oneLog.arg(messages.first()->filePath, messages.first()->messageId, name));
    else
        logAction(table.manyLog.arg(Global::countOf(messages.size(), table.oneNoun, table.manyNoun, table.manyNoun), name));
    const QString line = listLine(table.dirType, dateTime, status, details);

    bool result = true;
    // Messages are grouped by level so each level gets one statement and one transaction:
    // secrecies 0, 2, 0 give a pass for level 0 with two ids and one for level 2 with one.
    for (int level = 0; level < Global::SecrecyLevelCount; ++level) {
        const bool any = std::any_of(messages.cbegin(), messages.cend(),
                                     [level](const CMessage* message) { return message->secrecy == level; });
        if (!any)
            continue;
        const QSqlDatabase database = journalDatabase(level);
        std::unique_ptr<_CJournalTransaction> transaction;
        if (!inTransaction)
            transaction = std::make_unique<_CJournalTransaction>(database);
        // The line and status name are bound once per level and only messageId changes; the update
        // matches every row of the id, so an output message's status reaches all its receivers'
        // rows.
        _CJournalStatement statement(database, CJournalsManager::statusUpdate(table.name, { QStringLiteral("messageId") }));
        statement.bind(QStringLiteral(":statusesLast"), name);
        statement.bind(QStringLiteral(":statuses"), line);
        QStringList ids;
        for (const CMessage* message : messages) {
            if (message->secrecy != level)
                continue;
            ids << message->messageId;
            statement.bind(QStringLiteral(":messageId"), message->messageId);
            if (!statement.exec()) {
                logStatusFailure(table.name, level, statement.errorText(), message->messageId);
                result = false;
            }
        }
        // The commit names all ids of the level, joined as "a, b".
        if (transaction && !transaction->commit(level, ids.join(QStringLiteral(", "))))
            result = false;
    }
    // A level no journal has would lose the status without a word.
    for (const CMessage* message : messages) {
        if (message->secrecy < 0 || message->secrecy >= Global::SecrecyLevelCount) {
            logStatusFailure(table.name, message->secrecy, QStringLiteral("Недопустимый уровень секретности."),
                             message->messageId);
            result = false;
        }
    }
    return result;
}

// Appends the line to the rows of one receiver of a message.
bool updateReceiverRows(const QSqlDatabase& database, const QString& table, const QString& messageId, int secrecy,
                        const QString& receiverFilteredName, const QString& line, const QString& statusName)
{
    // Matches by message id and filtered receiver, so every row of that receiver changes; an
    // update that matches no row still counts as success.
    _CJournalStatement statement(
        database, CJournalsManager::statusUpdate(table, { QStringLiteral("messageId"), QStringLiteral("receiverFiltered") }));
    statement.bind(QStringLiteral(":statusesLast"), statusName);
    statement.bind(QStringLiteral(":statuses"), line);
    statement.bind(QStringLiteral(":messageId"), messageId);
    statement.bind(QStringLiteral(":receiverFiltered"), receiverFilteredName);
    if (statement.exec())
        return true;
    logStatusFailure(table, secrecy, statement.errorText(), messageId);
    return false;
}

bool createSchema(const QSqlDatabase& database, int level)
{
    // The statements are IF NOT EXISTS each, so on a journal already complete they change nothing.
    _CJournalTransaction transaction(database);
    QSqlQuery query(database);
    // Every other process relies on these tables, columns and triggers.
    for (const CJournalSchema::Statement& statement : CJournalSchema::statements()) {
        if (!query.exec(QString::fromUtf8(statement.sql))) {
            logAlways(QStringLiteral("Не удалось создать в базе данных %1 журналов %2: %3")
                         .arg(QString::number(level), QString::fromUtf8(statement.object), query.lastError().text()));
            // Commits what the earlier statements made, so they are kept; the result is false all
            // the same.
            transaction.commit(level);
            return false;
        }
    }
    return transaction.commit(level);
}

// The rollback journal stays a file of its own, readable wherever the database is; only
// its creation and removal at every commit are spared: the file is kept and its header
// cleared instead. A connection that cannot switch keeps the default.
void keepRollbackJournal(const QSqlDatabase& database)
{
    QSqlQuery query(database);
    query.exec(QStringLiteral("PRAGMA journal_mode=PERSIST"));
}

// An existing database that grants more than the configured permissions is narrowed,
// through its descriptor and only when it has no other name: the level's users may
// have put anything at its name.
void narrowPermissions(int level)
{
    const Platform::FolderHandle folder = Global::openDataFolder(Global::levelDataDir(level));
    const QByteArray name = QFile::encodeName(QFileInfo(Global::journalsFilePath(level)).fileName());
    const int fd = Global::openRegularFile(folder, name, O_RDONLY);
    // A failed open leaves the file untouched.
    if (fd < 0)
        return;
    struct stat info {};
    const int wanted = Global::configuredFilePermissions();
    // fstat reads the opened descriptor: st_nlink 1 means no other hard link reaches the file, and
    // only group or other bits outside the configured ones cause a change, never wider owner bits.
    if (::fstat(fd, &info) == 0 && info.st_nlink == 1 && (Global::permissionsFromMode(info.st_mode) & OthersAndGroupBits & ~wanted))
        Global::setFilePermissions(fd, Global::journalsFilePath(level));
    ::close(fd);
}

} // namespace

CJournalsManager::CJournalsManager() = default;

QString CJournalsManager::statusUpdate(const QString& table, const QStringList& keys)
{
    QStringList conditions;
    for (const QString& key : keys)
        conditions << QStringLiteral("%1 = :%1").arg(key);
    // Keys become ANDed equality tests, so messageId and receiverFiltered give "messageId =
    // :messageId AND receiverFiltered = :receiverFiltered"; each key set yields its own SQL text
    // and so its own cached statement.
    return QStringLiteral("UPDATE %1 SET statuses = statuses || :statuses, statusesLast = :statusesLast WHERE %2")
        .arg(table, conditions.join(QStringLiteral(" AND ")));
}

CJournalsManager::~CJournalsManager()
{
    // Drops every level's cached statements, journal and connection in the order removeConnection
    // keeps.
    for (int level = 0; level < Global::SecrecyLevelCount; ++level)
        removeConnection(level);
}

CJournalsManager* CJournalsManager::instance()
{
    QMutexLocker lock(&g_instanceMutex);
    // Made on the first call under the mutex; concurrent first calls get the same instance.
    if (!g_instance)
        g_instance = new CJournalsManager;
    return g_instance;
}

void CJournalsManager::deleteInstance()
{
    CJournalsManager* instance = nullptr;
    {
        QMutexLocker lock(&g_instanceMutex);
        // The pointer is taken out under the lock and deleted outside it, so the destructor never
        // runs holding the mutex and a later instance() makes a fresh one.
        std::swap(instance, g_instance);
    }
    delete instance;
}

bool CJournalsManager::open()
{
    ORMIX_TRACE;
    logAction(QStringLiteral("Открытие базы данных"));
    QString levels = QStringLiteral("Открыты базы данных следующих уровней секретности: ");
    bool result = false;
    // Every level is tried; one that does not open is skipped and left without a connection. The
    // result is true when at least one opened level got its whole schema.
    for (int level = 0; level < Global::SecrecyLevelCount; ++level) {
        const CLogLevelScope scope(level);
        bool complete = false;
        if (!openDatabase(level, &complete))
            continue;
        levels += QStringLiteral("%1, ").arg(level);
        result = result || complete;
    }
    // chop(2) removes the last ", "; when no level opened it removes the prefix's closing ": "
    // instead.
    levels.chop(2);
    logAlways(levels);
    return result;
}

bool CJournalsManager::openLevel(int level)
{
    ORMIX_TRACE;
    const CLogLevelScope scope(level);
    bool complete = false;
    // True only when the level opened and its schema was complete.
    return openDatabase(level, &complete) && complete;
}

// False when the database cannot be opened; *complete: its schema is whole. The level's
// users may write the journal and its folder: it is opened as hostile input
// (CPinnedJournal), made only inside the level's own folder when missing, and one that
// is there but refused is logged and left as it is.
bool CJournalsManager::openDatabase(int level, bool* complete)
{
    // The level's data folder is made before the journal is looked for in it.
    Global::makePath(Global::levelDataDir(level));
    // A connection of an earlier open may belong to another thread.
    removeConnection(level);
    auto journal = std::make_unique<CPinnedJournal>(level, connectionName(level), CPinnedJournal::Create);
    // A lock another process holds is waited for only briefly: every level's journal
    // work waits behind this one.
    journal->setLimits(CPinnedJournal::DefaultStatementTimeMs,
                       CSettings().intValue(QStringLiteral("Details/journalBusyWait"), CPinnedJournal::DefaultBusyWaitMs, 0, 60000));
    const QString error = journal->open();
    if (!error.isEmpty()) {
        // A missing journal that could not be made is not logged here; an existing one that was
        // refused is logged and left alone.
        if (journal->exists())
            logAlways(QStringLiteral("Не удалось открыть базу данных журналов уровня %1: %2. Файл оставлен как есть")
                          .arg(QString::number(level), error));
        return false;
    }
    // Narrowing runs only after the journal opened, on the file found at its name.
    narrowPermissions(level);
    const QSqlDatabase database = journal->database();
    keepRollbackJournal(database);
    *complete = createSchema(database, level);
    // The journal is kept only on success; journalDatabase finds its connection by name
    // afterwards.
    pinnedJournal(level) = std::move(journal);
    return true;
}

bool CJournalsManager::init()
{
    ORMIX_TRACE;
    const QString action = QStringLiteral("Установка программы");
    logAction(QStringLiteral("Добавление действия пользователя в журнал. Действие: %1").arg(action));
    // One userActions row per level; the first level that fails, one with no connection included,
    // stops the loop, leaving earlier levels with the row and later ones without.
    for (int level = 0; level < Global::SecrecyLevelCount; ++level) {
        const CLogLevelScope scope(level);
        _CJournalStatement statement(journalDatabase(level),
                                     QStringLiteral("INSERT INTO userActions (dt, user, action, typeDetails, details) "
                                                    "VALUES (:date, :user, :action, :typeDetails, :details)"));
        statement.bind(QStringLiteral(":date"), QDateTime::currentDateTime());
        statement.bind(QStringLiteral(":action"), action);
        statement.bind(QStringLiteral(":user"), Global::currentUserName());
        statement.bind(QStringLiteral(":typeDetails"), 0);
        statement.bind(QStringLiteral(":details"), QVariant(QVariant::String));
        if (!statement.exec()) {
            logAlways(QStringLiteral("Не удалось добавить запись в таблицу userActions базы данных журналов уровня %1. %2")
                         .arg(QString::number(level), statement.errorText()));
            return false;
        }
    }
    return true;
}

bool CJournalsManager::commitTogether(const std::function<void()>& operations)
{
    std::vector<std::unique_ptr<_CJournalTransaction>> transactions;
    // A transaction is begun on every level before the flag is set, so these are real ones; levels
    // without a connection get an inactive transaction whose commit returns true.
    for (int level = 0; level < Global::SecrecyLevelCount; ++level)
        transactions.push_back(std::make_unique<_CJournalTransaction>(journalDatabase(level)));
    g_committingTogether = true;
    // Transactions the operations make while the flag is set stay inactive and their commits
    // return true; the flag is cleared before the commits below.
    operations();
    g_committingTogether = false;
    bool result = true;
    // Every level is committed even after one fails; a failed level rolls back alone, so levels
    // may end up differing.
    for (int level = 0; level < Global::SecrecyLevelCount; ++level) {
        if (!transactions.at(size_t(level))->commit(level))
            result = false;
    }
    return result;
}

bool CJournalsManager::checkDriver() const
{
    // Case-sensitive test for Qt's SQLite driver name among the drivers Qt can load.
    return QSqlDatabase::drivers().contains(QStringLiteral("QSQLITE"), Qt::CaseSensitive);
}

bool CJournalsManager::addOutputMessage(const COrmixMessage& message)
{
    ORMIX_TRACE;
    const CLogLevelScope scope(message.secrecy);
    logAction(QStringLiteral("Добавление исходящего сообщения в журнал '%1'(id: %2)").arg(message.filePath, message.messageId));
    const QString name = CMessageStatusModel::statusName(CMessageStatusModel::Created);
    // No leading line feed: this is the first line of the history, and each later line brings its
    // own.
    const QString line = QStringLiteral("%1\t%2\t%3").arg(stamp(message.created), name, Global::currentUserName());
    QList<QVariantHash> rows;
    // One row per receiver; a message with no receivers writes nothing and returns true.
    for (const MessageAbonent& receiver : message.receivers) {
        rows << QVariantHash{ { QStringLiteral(":receiverFiltered"), receiver.filteredName },
                              { QStringLiteral(":receiver"), receiver.name },
                              { QStringLiteral(":statuses"), line },
                              { QStringLiteral(":statusesLast"), name } };
    }
    return insertRows(QStringLiteral("outputMessages"), OutputInsert, message, rows, true);
}

bool CJournalsManager::addInputMessage(const COrmixMessage& message, const QDateTime& receivedTime)
{
    ORMIX_TRACE;
    const CLogLevelScope scope(message.secrecy);
    logAction(QStringLiteral("Добавление входящего сообщения '%1'(id: %2)").arg(message.filePath, message.messageId));
    const QString name = CMessageStatusModel::statusName(CMessageStatusModel::Created);
    QStringList receivers;
    for (const MessageAbonent& receiver : message.receivers)
        receivers << receiver.name;
    // One row for the whole message: receiver names joined as "A; B", and a Created line whose
    // user field is a single space.
    const QVariantHash row{ { QStringLiteral(":dtReceived"), receivedTime },
                            { QStringLiteral(":receivers"), receivers.join(QStringLiteral("; ")) },
                            { QStringLiteral(":statuses"), QStringLiteral("%1\t%2\t ").arg(stamp(message.created), name) },
                            { QStringLiteral(":statusesLast"), name } };
    // No transaction of its own; addReceivedInputMessage wraps this insert in one.
    return insertRows(QStringLiteral("inputMessages"), InputInsert, message, { row }, false);
}

// Each commit flushes the journal several times: the row and its first status go in one.
bool CJournalsManager::addReceivedInputMessage(const COrmixMessage& message, const QDateTime& receivedTime)
{
    ORMIX_TRACE;
    const CLogLevelScope scope(message.secrecy);
    // The insert and the Received status share this transaction; appendListStatus is told so and
    // opens none.
    _CJournalTransaction transaction(journalDatabase(message.secrecy));
    bool result = addInputMessage(message, receivedTime);
    if (!appendListStatus(InputStatuses, { &message }, receivedTime, CMessageStatusModel::Received, QString(), true))
        result = false;
    if (!transaction.commit(message.secrecy, message.messageId))
        result = false;
    // wasUpdate is emitted whether or not the writes succeeded.
    emit wasUpdate(MessageDirInput);
    return result;
}

bool CJournalsManager::addTransitMessage(const COrmixMessage& message, const QDateTime& receivedTime,
                                         const QString& receivedFrom, const QStringList& transitFilteredReceivers)
{
    ORMIX_TRACE;
    const CLogLevelScope scope(message.secrecy);
    logAction(QStringLiteral("Добавление транзитного сообщения в журнал '%1'(id: %2)").arg(message.filePath, message.messageId));
    const QString name = CMessageStatusModel::statusName(CMessageStatusModel::Received);
    // The Received line takes the current time while dtReceived gets receivedTime; the sender the
    // message came from goes in parentheses, tabs and line feeds turned to spaces.
    const QString line = QStringLiteral("%1\t%2 (%3)").arg(stamp(QDateTime::currentDateTime()), name, fieldText(receivedFrom));
    // Receivers by filtered name: a message may have thousands, and this stays linear.
    QHash<QString, QList<const MessageAbonent*>> byName;
    for (const MessageAbonent& receiver : message.receivers)
        byName[receiver.filteredName].append(&receiver);
    QList<QVariantHash> rows;
    // Rows follow the order of transitFilteredReceivers; a name with no receiver adds nothing, and
    // a name given twice adds its rows twice.
    for (const QString& filteredName : transitFilteredReceivers) {
        for (const MessageAbonent* found : byName.value(filteredName)) {
            const MessageAbonent& receiver = *found;
            rows << QVariantHash{ { QStringLiteral(":receiverFiltered"), receiver.filteredName },
                                  { QStringLiteral(":receiver"), receiver.name },
                                  { QStringLiteral(":dtReceived"), receivedTime },
                                  { QStringLiteral(":statuses"), line },
                                  { QStringLiteral(":statusesLast"), name } };
        }
    }
    return insertRows(QStringLiteral("transitMessages"), TransitInsert, message, rows, true);
}

bool CJournalsManager::haveInputMessageReceived(const QString& messageId, int secrecy, bool* ok)
{
    ORMIX_TRACE;
    const CLogLevelScope scope(secrecy);
    return haveMessage(QStringLiteral("inputMessages"), messageId, secrecy, ok);
}

QStringList CJournalsManager::journaledTransitReceivers(const QString& messageId, int secrecy, bool* ok)
{
    ORMIX_TRACE;
    const CLogLevelScope scope(secrecy);
    // DISTINCT names a receiver with several rows once; an empty list with *ok true means no rows,
    // with *ok false a failed read.
    _CJournalStatement statement(journalDatabase(secrecy),
                                 QStringLiteral("SELECT DISTINCT receiverFiltered FROM transitMessages WHERE messageId = :messageId;"));
    statement.bind(QStringLiteral(":messageId"), messageId);
    const bool executed = statement.exec();
    if (ok)
        *ok = executed;
    if (!executed) {
        logAlways(QStringLiteral("Не удалось прочитать получателей транзитного сообщения с id '%1' уровня секретности %2. %3")
                     .arg(messageId, QString::number(secrecy), statement.errorText()));
        return {};
    }
    QStringList receivers;
    while (statement.query().next())
        receivers << statement.query().value(0).toString();
    return receivers;
}

bool CJournalsManager::haveJournaledMessage(const QString& messageId, int secrecy, bool* ok)
{
    ORMIX_TRACE;
    const CLogLevelScope scope(secrecy);
    bool answered = true;
    bool found = false;
    // Tables are tried in this order and the loop stops at the first hit or the first failed
    // query; found is false after a failure, and *ok tells the two cases apart.
    for (const QString& table : { QStringLiteral("outputMessages"), QStringLiteral("inputMessages"), QStringLiteral("transitMessages") }) {
        found = haveMessage(table, messageId, secrecy, &answered);
        if (found || !answered)
            break;
    }
    if (ok)
        *ok = answered;
    return found;
}

bool CJournalsManager::haveMessage(const QString& table, const QString& messageId, int secrecy, bool* ok)
{
    _CJournalStatement statement(journalDatabase(secrecy),
                                 QStringLiteral("SELECT id FROM %1 WHERE messageId = :messageId LIMIT 1;").arg(table));
    statement.bind(QStringLiteral(":messageId"), messageId);
    const bool executed = statement.exec();
    if (ok)
        *ok = executed;
    if (!executed) {
        logAlways(QStringLiteral("Не удалось определить получали ли мы раньше сообщение с id '%1' и уровнем секретности %2. %3")
                     .arg(messageId, QString::number(secrecy), statement.errorText()));
        return false;
    }
    // next() reports whether a row came back; the statement's destructor then finishes the query.
    return statement.query().next();
}

bool CJournalsManager::addInputMessageStatus(const QList<const CMessage*>& messages, const QDateTime& dateTime,
                                             CMessageStatusModel::Status status, const QString& details)
{
    ORMIX_TRACE;
    return addListStatus(MessageDirInput, messages, dateTime, status, details);
}

bool CJournalsManager::addOutputMessageStatus(const QList<const CMessage*>& messages, const QDateTime& dateTime,
                                              CMessageStatusModel::Status status, const QString& details)
{
    ORMIX_TRACE;
    return addListStatus(MessageDirOutput, messages, dateTime, status, details);
}

bool CJournalsManager::addTransitMessageStatus(const QList<const CMessage*>& messages, const QDateTime& dateTime,
                                               CMessageStatusModel::Status status, const QString& details)
{
    ORMIX_TRACE;
    return addListStatus(MessageDirTransit, messages, dateTime, status, details);
}

bool CJournalsManager::addListStatus(MessageDirType dirType, const QList<const CMessage*>& messages,
                                     const QDateTime& dateTime, CMessageStatusModel::Status status,
                                     const QString& details)
{
    // The log scope is the highest valid level among the messages, -1 when there is none.
    const CLogLevelScope scope(highestLevel(messages));
    // Any direction other than input or output takes the transit table.
    const StatusTable& table = dirType == MessageDirInput    ? InputStatuses
                               : dirType == MessageDirOutput ? OutputStatuses
                                                             : TransitStatuses;
    const bool result = appendListStatus(table, messages, dateTime, status, details);
    // Emitted whether or not the status was written.
    emit wasUpdate(dirType);
    return result;
}

bool CJournalsManager::addOutputMessageStatus(const QString& messageId, int secrecy, const QString& receiverFilteredName,
                                              const QDateTime& dateTime, CMessageStatusModel::Status status,
                                              const QString& details)
{
    ORMIX_TRACE;
    const QString name = CMessageStatusModel::statusName(status);
    const auto sameStatus = [&name](const QString& statuses) { return hasStatus(statuses, name); };
    // SentToTransit is appended unconditionally; every other status is skipped when the receiver's
    // history already holds a line with that status name.
    if (status == CMessageStatusModel::SentToTransit)
        return appendOutputStatus(messageId, secrecy, receiverFilteredName, dateTime, status, details, nullptr);
    return appendOutputStatus(messageId, secrecy, receiverFilteredName, dateTime, status, details, sameStatus);
}

bool CJournalsManager::restoreOutputMessageStatus(const QString& messageId, int secrecy,
                                                  const QString& receiverFilteredName, const QDateTime& dateTime,
                                                  CMessageStatusModel::Status status, const QString& details)
{
    ORMIX_TRACE;
    // Statuses other than SentToTransit take the ordinary path with its by-name test;
    // SentToTransit is skipped only when the identical line, time and details included, is already
    // there.
    if (status != CMessageStatusModel::SentToTransit)
        return addOutputMessageStatus(messageId, secrecy, receiverFilteredName, dateTime, status, details);
    const QString line = outputReceiverLine(dateTime, status, details);
    // Line feeds around the history and after the line make only a whole line match: history
    // "L1\nL2" and line "\nL2" match through "\nL1\nL2\n".
    const auto sameLine = [&line](const QString& statuses) {
        return (QLatin1Char('\n') + statuses + QLatin1Char('\n')).contains(line + QLatin1Char('\n'));
    };
    return appendOutputStatus(messageId, secrecy, receiverFilteredName, dateTime, status, details, sameLine);
}

// held: whether the row's status history holds the status already (null: appended every time).
bool CJournalsManager::appendOutputStatus(const QString& messageId, int secrecy, const QString& receiverFilteredName,
                                          const QDateTime& dateTime, CMessageStatusModel::Status status,
                                          const QString& details, const std::function<bool(const QString&)>& held)
{
    const CLogLevelScope scope(secrecy);
    const QString name = CMessageStatusModel::statusName(status);
    logAction(QStringLiteral("Изменение статуса исходящего сообщения id: %1 у получателя '%2' на '%3'")
                  .arg(messageId, receiverFilteredName, name));
    const QString line = outputReceiverLine(dateTime, status, details);
    const QString table = OutputStatuses.name;
    const QSqlDatabase database = journalDatabase(secrecy);
    bool result = true;
    // With a test, only the first row found for the receiver is read, tested and updated by its
    // id; other rows of the same receiver are left as they are.
    if (held) {
        _CJournalStatement select(database, QStringLiteral("SELECT id, statuses FROM outputMessages WHERE messageId = "
                                                           ":messageId AND receiverFiltered = :receiver"));
        select.bind(QStringLiteral(":messageId"), messageId);
        select.bind(QStringLiteral(":receiver"), receiverFilteredName);
        // A failed select is logged and falls through to the plain update below, so the line is
        // still appended.
        if (!select.exec()) {
            logStatusFailure(table, secrecy, select.errorText(), messageId);
            result = false;
        } else if (select.query().next()) {
            const qint64 id = select.query().value(0).toLongLong();
            const QString statuses = select.query().value(1).toString();
            // Releases the read before the update runs on the same connection.
            select.query().finish();
            // Already held: nothing is written and no wasUpdate is emitted.
            if (held(statuses))
                return true;
            _CJournalStatement update(database, statusUpdate(table, { QStringLiteral("id") }));
            update.bind(QStringLiteral(":statusesLast"), name);
            update.bind(QStringLiteral(":statuses"), line);
            update.bind(QStringLiteral(":id"), id);
            if (!update.exec()) {
                logStatusFailure(table, secrecy, update.errorText(), messageId);
                result = false;
            }
            emit wasUpdate(MessageDirOutput);
            return result;
        }
    }
    // Reached with no test, after a failed select, or when no row matched; the update by message
    // and receiver then changes every matching row, or none.
    if (!updateReceiverRows(database, table, messageId, secrecy, receiverFilteredName, line, name))
        result = false;
    emit wasUpdate(MessageDirOutput);
    return result;
}

bool CJournalsManager::addTransitMessageStatus(const QString& messageId, int secrecy, const QString& receiverFilteredName,
                                               const QDateTime& dateTime, CMessageStatusModel::Status status,
                                               const QString& details)
{
    ORMIX_TRACE;
    const CLogLevelScope scope(secrecy);
    const QString name = CMessageStatusModel::statusName(status);
    logAction(QStringLiteral("Изменение статуса транзитного сообщения id: %1 у получателя '%2' на '%3'")
                  .arg(messageId, receiverFilteredName, name));
    // Appends a transit line, which has no user field, to every row of that receiver, with no test
    // for a status already held.
    const bool result = updateReceiverRows(journalDatabase(secrecy), TransitStatuses.name, messageId, secrecy,
                                           receiverFilteredName, transitLine(dateTime, status, details), name);
    emit wasUpdate(MessageDirTransit);
    return result;
}
