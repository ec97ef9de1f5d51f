#include "coutputmessages.h"

#include "cjournalsmanager.h"
#include "cloglevelscope.h"
#include "cmessage.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "cormixmessage.h"
#include "cpinnedjournal.h"
#include "ctransmitinfo.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globallevels.h"
#include "globalpaths.h"
#include "messagefolders.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QVector>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const QString TimeFormat = QStringLiteral("dd.MM.yyyy hh:mm:ss");

QString transferState(int state)
{
    switch (state) {
    case CTransmitInfo::Info::Transmitted:
        return QStringLiteral("передано");
    case CTransmitInfo::Info::NotOurs:
        return QStringLiteral("передает транзитный узел");
    default:
        return QStringLiteral("не передано");
    }
}

const QString NextCallFormat = QStringLiteral("dd.MM.yyyy hh:mm:ss");
// Enough of the end of a day's work log for its last word on each abonent.
const qint64 WorkLogTail = 256 * 1024;

// At most the last size bytes of the file at path, read only from a log file of its
// folder's own (Platform::FolderHandle::open): a link, a pipe, a hard link or
// another account's file planted there is never read, nor waited on.
QByteArray fileTail(const QString& path, qint64 size)
{
    QByteArray name;
    const Platform::FolderHandle folder = Global::openFolderOf(path, &name);
    struct stat info {};
    const int fd = folder.isOpen() ? folder.open(name, O_RDONLY, Platform::FolderHandle::Expected(), nullptr, &info) : -1;
    if (fd < 0)
        return QByteArray();
    QFile file;
    QByteArray tail;
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle) && file.seek(qMax<qint64>(0, info.st_size - size)))
        tail = file.read(size);
    else if (!file.isOpen())
        ::close(fd);
    return tail;
}

// The end of today's work log of each level this user may read, the lowest level first:
// enough for the daemon's last word on each abonent and message.
QString workLogTail()
{
    const QString name = QStringLiteral("workingProtocol_%1.log").arg(QDate::currentDate().toString(QStringLiteral("yyyy.MM.dd")));
    QString text;
    for (int level = 0; level < Global::SecrecyLevelCount; ++level)
        text += QString::fromUtf8(fileTail(Global::logDir(level).filePath(name), WorkLogTail));
    return text;
}

// When the daemon calls each abonent that waits for data again at the earliest, as the
// work log says (filtered name -> local time).
QHash<QString, QDateTime> nextCalls(const QString& workLog)
{
    static const QRegularExpression line(
        QStringLiteral("Следующий вызов абонента '(.*)' не раньше (\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d)"));
    QHash<QString, QDateTime> calls;
    auto matches = line.globalMatch(workLog);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        calls.insert(Global::filteredName(match.captured(1)), QDateTime::fromString(match.captured(2), NextCallFormat));
    }
    return calls;
}

// The key the relay last could not confirm, by its work log's lines on the abonent's
// calls (see keyRefusals).
QHash<QString, QString> keyRefusalsIn(const QString& workLog)
{
    static const QRegularExpression backOff(QStringLiteral("Ключ абонента '(.*?)' не подтвержден \\((.*)\\): вызовы"));
    static const QRegularExpression nextCall(
        QStringLiteral("Следующий вызов абонента '(.*?)' не раньше [0-9.: ]+?(?:: ключ не подтвержден \\((.*)\\))?\\r?$"));
    static const QRegularExpression cleared(QStringLiteral("Ключ абонента '(.*?)' (?:подтвержден|изменен):"));
    QHash<QString, QString> refusals;
    for (const QString& line : workLog.split(QLatin1Char('\n'))) {
        QRegularExpressionMatch match = backOff.match(line);
        if (!match.hasMatch())
            match = nextCall.match(line);
        if (match.hasMatch() && !match.captured(2).isEmpty()) {
            refusals.insert(Global::filteredName(match.captured(1)), match.captured(2));
            continue;
        }
        if (!match.hasMatch())
            match = cleared.match(line);
        if (match.hasMatch())
            refusals.remove(Global::filteredName(match.captured(1)));
    }
    return refusals;
}

// Why the daemon cannot read the message in the folder, as the work log last says,
// while the folder or file it names still has the owner, group and mode it had then:
// once the tree is mended the old reason is not shown. Empty when there is none.
QString unreadableReason(const QString& workLog, const QString& folder)
{
    static const QRegularExpression line(QStringLiteral("Транспорт не может прочитать сообщение '(.*?)'(?: \\(id: [^)]*\\))?: (.*)$"),
                                         QRegularExpression::MultilineOption);
    static const QRegularExpression entry(QStringLiteral("(?:каталог|файл) '(.*)' \\((владелец [^)]*)\\) недоступен"));
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    QString reason;
    auto matches = line.globalMatch(workLog);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (QFileInfo(match.captured(1)).canonicalFilePath() == canonical)
            reason = match.captured(2).trimmed();
    }
    const QRegularExpressionMatch named = entry.match(reason);
    struct stat info {};
    if (!named.hasMatch() || !Global::entryStatus(named.captured(1), &info) || Global::ownershipText(info) != named.captured(2))
        return QString();
    return reason;
}

// The percent being sent now when there is one (live, else -1), else the record's, and
// for a receiver still waiting why: the pause, or when the daemon calls it again, and
// why its key was not confirmed.
QString progressText(const CTransmitInfo::Info* info, int live, bool paused, const QDateTime& nextCall,
                     const QString& keyRefused)
{
    if (live >= 0)
        return QStringLiteral("%1%, передается").arg(live);
    if (!info)
        return QStringLiteral("нет сведений о передаче");
    QString waiting;
    if (info->state == CTransmitInfo::Info::NotTransmitted && paused)
        waiting = QStringLiteral(", передача приостановлена");
    else if (info->state == CTransmitInfo::Info::NotTransmitted && nextCall > QDateTime::currentDateTime())
        waiting = QStringLiteral(", следующий вызов не раньше %1").arg(nextCall.toString(QStringLiteral("hh:mm:ss")));
    if (info->state == CTransmitInfo::Info::NotTransmitted && !keyRefused.isEmpty())
        waiting += QStringLiteral(", ключ абонента не подтвержден: %1").arg(keyRefused);
    return QStringLiteral("%1%, %2%3").arg(info->progress).arg(transferState(info->state), waiting);
}

// A status line of a journal row ("time<TAB>status<TAB>user") as the folder's are shown;
// the user field, when there is one, in parentheses without the markup it may carry.
QString journalStatusLine(const QString& line)
{
    static const QRegularExpression markup(QStringLiteral("<[^>]*>"));
    const QStringList fields = line.split(QLatin1Char('\t'));
    const QString user = QString(fields.value(2)).remove(markup).trimmed();
    return QStringLiteral("  %1  %2%3")
        .arg(fields.value(0), fields.value(1), user.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(user));
}

const int JournalRowsShown = 1000;
// The daemon writes a journal in short transactions.
const int JournalBusyWaitMs = 5000;

// The output rows of one level's journal for the message, a receiver a row, read
// through a connection of its own that only reads and waits a bounded time for the
// daemon's writes. The level's users may write the journal: it is opened as hostile
// input (CPinnedJournal). A level this user may not read has nothing for them.
QString readJournalRows(int level, const QString& messageId, QStringList* lines)
{
    const CLogLevelScope scope(level);
    const QString path = Global::journalsFilePath(level);
    if (!QFileInfo(path).isFile() || !QFileInfo(path).isReadable())
        return QString();
    CPinnedJournal journal(level, QStringLiteral("ormixClient_journal_%1").arg(level), CPinnedJournal::ReadOnly);
    journal.setLimits(CPinnedJournal::DefaultStatementTimeMs, JournalBusyWaitMs);
    QString error = journal.open();
    if (error.isEmpty()) {
        QSqlQuery query(journal.database());
        if (!query.prepare(QStringLiteral("SELECT receiver, statuses, statusesLast FROM outputMessages "
                                          "WHERE messageId = ? ORDER BY id LIMIT %1")
                               .arg(JournalRowsShown))) {
            error = query.lastError().text();
        } else {
            query.addBindValue(messageId);
            if (!query.exec())
                error = query.lastError().text();
        }
        while (error.isEmpty() && query.next()) {
            lines->append(QStringLiteral("Получатель '%1': %2").arg(query.value(0).toString(), query.value(2).toString()));
            for (const QString& line : query.value(1).toString().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                lines->append(journalStatusLine(line));
        }
    }
    return error.isEmpty() ? QString() : QStringLiteral("Журнал %1 не прочитан: %2").arg(path, error);
}

const int NeighbourWindow = 8;

// A generated message id begins with the time its record was saved, "zzzssmmhhyyMMdd";
// that time as "yyMMddhhmmsszzz", which sorts as the time does, or empty for an id of
// another form.
QString idTime(const QString& id)
{
    if (id.size() != 25)
        return QString();
    for (const QChar c : id) {
        if (!c.isDigit())
            return QString();
    }
    return id.mid(9, 6) + id.mid(7, 2) + id.mid(5, 2) + id.mid(3, 2) + id.left(3);
}

// The folders of one output folder, in the order of their numbers. Folders get their
// numbers in the order their records were saved, so the one sought is found by halving
// the list by the time in the ids: among the folders of that time, or a few neighbours
// (writers racing for numbers). Only an id of another form or out of its place needs
// every record read.
class _COutputFolders
{
public:
    explicit _COutputFolders(const QDir& output)
        : m_output(output)
        , m_numbers(Global::numberedDirNumbers(output))
    {
    }

    // Where the time in its id puts it; empty when it is not there.
    QString findByTime(const QString& messageId)
    {
        const QString time = idTime(messageId);
        if (time.isEmpty())
            return QString();
        const int first = firstNotBefore(time);
        int end = first;
        for (; end < m_numbers.size() && idTime(idAt(end)) == time; ++end) {
            if (idAt(end) == messageId)
                return path(end);
        }
        for (int distance = 1; distance <= NeighbourWindow; ++distance) {
            for (const int i : { first - distance, end + distance - 1 }) {
                if (i >= 0 && i < m_numbers.size() && idAt(i) == messageId)
                    return path(i);
            }
        }
        return QString();
    }

    // Every record, the newest first; what findByTime read is not read again.
    QString findByReading(const QString& messageId)
    {
        for (int i = m_numbers.size() - 1; i >= 0; --i) {
            if (idAt(i) == messageId)
                return path(i);
        }
        return QString();
    }

private:
    QString path(int index) const { return m_output.absoluteFilePath(Global::numberedDirName(m_numbers.at(index))); }

    QString idAt(int index)
    {
        const auto known = m_ids.constFind(index);
        if (known != m_ids.constEnd())
            return *known;
        CMessage message;
        const QString id = message.load(QDir(path(index))).isEmpty() ? message.messageId : QString();
        m_ids.insert(index, id);
        return id;
    }

    // The first folder whose id is not older than time; a folder without a usable id
    // counts as older.
    int firstNotBefore(const QString& time)
    {
        int low = 0;
        int high = m_numbers.size();
        while (low < high) {
            const int middle = low + (high - low) / 2;
            if (idTime(idAt(middle)) < time)
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    }

    QDir m_output;
    QVector<quint32> m_numbers;
    QHash<int, QString> m_ids;
};

} // namespace

// The level the id names first, then the others (ids of an earlier release name none):
// a copy a lower level keeps under a higher level's id never stands in for that level's
// message. Every level by the time in the id before any by reading: a message of a higher
// level is found without reading the records of the lower ones. What a level's records
// make the process log goes to that level's log.
QString COutputMessages::find(const QString& messageId)
{
    QVector<int> order;
    const int named = CMessage::idLevel(messageId);
    for (int level = 0; level < Global::SecrecyLevelCount; ++level)
        order.insert(level == named ? 0 : order.size(), level);
    std::vector<_COutputFolders> levels;
    levels.reserve(Global::SecrecyLevelCount);
    for (int level : order) {
        const CLogLevelScope scope(level);
        levels.emplace_back(Global::outputMessagesDir(level));
        const QString folder = levels.back().findByTime(messageId);
        if (!folder.isEmpty())
            return folder;
    }
    for (int at = 0; at < order.size(); ++at) {
        const CLogLevelScope scope(order.at(at));
        const QString folder = levels[size_t(at)].findByReading(messageId);
        if (!folder.isEmpty())
            return folder;
    }
    return QString();
}

QStringList COutputMessages::receiversToServe(const QString& folder)
{
    CTransmitInfo transmit;
    QStringList receivers;
    if (!transmit.load(QDir(folder)).isEmpty() || transmit.paused)
        return receivers;
    for (const CTransmitInfo::Info* info : transmit.infos()) {
        if (info->state == CTransmitInfo::Info::NotTransmitted)
            receivers.append(info->receiver);
    }
    return receivers;
}

QString COutputMessages::statusText(const QString& folder, const QHash<QString, int>& live, QString* error)
{
    COrmixMessage message;
    CTransmitInfo transmit;
    CMessageStatuses statuses;
    const QDir dir(folder);
    for (const QString& failure : { message.load(dir), transmit.load(dir), statuses.load(dir) }) {
        if (!failure.isEmpty()) {
            *error = failure;
            return QString();
        }
    }
    QStringList lines;
    lines << QStringLiteral("Сообщение %1 (%2)").arg(message.messageId, folder)
          << QStringLiteral("Тема: '%1', приоритет: %2, уровень секретности: %3")
                 .arg(message.title, CMessage::priorityName(message.priority))
                 .arg(message.treeLevel());
    const QString levelError = message.treeLevelError();
    if (!levelError.isEmpty())
        lines << QStringLiteral("Транспорт не передает сообщение: %1").arg(levelError);
    if (transmit.paused)
        lines << QStringLiteral("Передача приостановлена");
    const QString workLog = workLogTail();
    const QString unreadable = unreadableReason(workLog, folder);
    const QList<CTransmitInfo::Info*>& infos = transmit.infos();
    const bool waiting = std::any_of(infos.begin(), infos.end(), [](const CTransmitInfo::Info* info) {
        return info->state == CTransmitInfo::Info::NotTransmitted;
    });
    if (waiting && !unreadable.isEmpty())
        lines << QStringLiteral("Транспорт не может прочитать сообщение: %1").arg(unreadable);
    const QHash<QString, QDateTime> calls = nextCalls(workLog);
    const QHash<QString, QString> refusals = keyRefusalsIn(workLog);
    for (const MessageAbonent& receiver : qAsConst(message.receivers)) {
        lines << QStringLiteral("Получатель '%1': %2").arg(receiver.name,
                                                           progressText(transmit.info(receiver.filteredName),
                                                                        live.value(receiver.filteredName, -1),
                                                                        transmit.paused, calls.value(receiver.filteredName),
                                                                        refusals.value(receiver.filteredName)));
        const CMessageStatusModel* history = statuses.model(receiver.filteredName);
        for (int row = 0; history && row < history->rowCount(); ++row) {
            const CMessageStatusModel::Item* item = history->item(row);
            lines << QStringLiteral("  %1  %2").arg(item->time.toString(TimeFormat), item->text);
        }
    }
    return lines.join(QLatin1Char('\n'));
}

QString COutputMessages::journalText(const QString& messageId, QString* error)
{
    QStringList lines;
    for (int level = 0; level < Global::SecrecyLevelCount && error->isEmpty(); ++level)
        *error = readJournalRows(level, messageId, &lines);
    if (!error->isEmpty() || lines.isEmpty())
        return QString();
    lines.prepend(QStringLiteral("Сообщения %1 больше нет среди исходящих; статусы по журналу:").arg(messageId));
    return lines.join(QLatin1Char('\n'));
}

bool COutputMessages::isSent(const QString& folder)
{
    CTransmitInfo transmit;
    if (!transmit.load(QDir(folder)).isEmpty())
        return false;
    const QList<CTransmitInfo::Info*>& infos = transmit.infos();
    return std::none_of(infos.begin(), infos.end(), [](const CTransmitInfo::Info* info) {
        return info->state == CTransmitInfo::Info::NotTransmitted;
    });
}

QString COutputMessages::setPaused(const QString& folder, bool paused)
{
    CTransmitInfo transmit;
    const QString error = transmit.load(QDir(folder));
    if (!error.isEmpty())
        return error;
    transmit.paused = paused;
    return transmit.save(QDir(folder));
}

bool COutputMessages::isPaused(const QString& folder)
{
    CTransmitInfo transmit;
    return transmit.load(QDir(folder)).isEmpty() && transmit.paused;
}

QString COutputMessages::remove(const QString& folder)
{
    return MessageFolders::remove(folder, &CJournalsManager::addOutputMessageStatus, CMessageStatusModel::DeletedBySender);
}

QHash<QString, QString> COutputMessages::keyRefusals()
{
    return keyRefusalsIn(workLogTail());
}
