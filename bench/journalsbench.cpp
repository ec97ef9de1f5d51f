// Measures the journals at the size a busy workstation reaches: records output messages
// with three receivers, appends a status to each through the journal thread, records as
// many input messages and times one haveInputMessageReceived against them.
//
//   journalsbench [count] [folder]   (defaults: 100000, a temporary folder)
#include "cjournalsmanager.h"
#include "cormixmessage.h"
#include "ctransportjournals.h"
#include "globalpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTextStream>

namespace {

QTextStream out(stdout);

// Builds the same kind of message for each number. The id is "bench" plus the number padded to ten
// digits, so 42 gives "bench0000000042". Calling it again with the same number rebuilds the same
// id, which is how the status, input and lookup phases reach the rows written by the first phase.
// With three receivers, each message yields three output rows.
COrmixMessage benchMessage(int number)
{
    COrmixMessage message;
    message.messageId = QStringLiteral("bench%1").arg(number, 10, 10, QLatin1Char('0'));
    message.filePath = QStringLiteral("/bench/%1/message.info").arg(number);
    message.secrecy = 0;
    message.created = QDateTime::currentDateTime();
    message.createdUtc = message.created.toUTC();
    message.sender = QStringLiteral("Центр");
    message.senderFilteredName = QStringLiteral("центр");
    message.receivers = { { QStringLiteral("Пункт А"), QStringLiteral("пункта") },
                          { QStringLiteral("Пункт Б"), QStringLiteral("пунктб") },
                          { QStringLiteral("Пункт В"), QStringLiteral("пунктв") } };
    message.attachments = { { QStringLiteral("отчёт.doc"), QStringLiteral("заметка"), QString(), 20480, 20480 } };
    message.title = QStringLiteral("Сводка за сутки");
    message.totalSize = 21000;
    return message;
}

void report(const QString& what, qint64 rows, qint64 elapsedMs)
{
    // Elapsed time is clamped to at least 1 ms, so the rate never divides by zero. For example, 0
    // ms becomes 0.001 s, and 300000 rows then print as 300000000 rows/s.
    const double seconds = qMax<qint64>(elapsedMs, 1) / 1000.0;
    out << QStringLiteral("%1: %2 rows in %3 s = %4 rows/s")
               .arg(what)
               .arg(rows)
               .arg(seconds, 0, 'f', 1)
               .arg(qRound64(rows / seconds))
        << Qt::endl;
}

// Times a single haveInputMessageReceived call in whole microseconds, truncated by the integer
// division. When the call reports failure through ok, it returns -1 instead of a time. *received
// is written either way.
qint64 lookUpMicroseconds(const QString& id, bool* received)
{
    QElapsedTimer timer;
    timer.start();
    bool ok = false;
    *received = CTransportJournals::instance()->haveInputMessageReceived(id, 0, &ok);
    const qint64 elapsed = timer.nsecsElapsed() / 1000;
    return ok ? elapsed : -1;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    // The log file is still written; only its echo on the console is silenced.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    const QStringList arguments = application.arguments();
    // A count that is not a number gives 0 from toInt, and the count <= 0 check below rejects it.
    const int count = arguments.size() > 1 ? arguments.at(1).toInt() : 100000;
    // The temporary folder is made even when a folder is given. It is removed when main returns.
    QTemporaryDir temporary;
    const QString root = arguments.size() > 2 ? arguments.at(2) : temporary.path();
    if (count <= 0 || !QDir().mkpath(root + QStringLiteral("/bin"))) {
        out << "usage: journalsbench [count > 0] [folder]" << Qt::endl;
        return 2;
    }
    // Pointing the application folder at root/bin places the journals under root, and the next
    // line prints where they are.
    Global::setApplicationDirOverride(root + QStringLiteral("/bin"));
    out << QStringLiteral("%1 messages with 3 receivers, journals in %2").arg(count).arg(Global::levelDataDir(0).path())
        << Qt::endl;

    // The journal thread offers no output rows (the operator's program writes them), so
    // they are recorded through the manager directly, as the "init" start does.
    if (!CJournalsManager::instance()->open()) {
        out << "the journals could not be opened" << Qt::endl;
        return 1;
    }
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        if (!CJournalsManager::instance()->addOutputMessage(benchMessage(i)))
            return 1;
    }
    // The row count is three per message, one for each receiver of benchMessage.
    report(QStringLiteral("output rows, one transaction per message"), 3LL * count, timer.elapsed());
    // The manager used for the output rows is released before CTransportJournals opens the
    // journals. It is released once more at the end of main.
    CJournalsManager::deleteInstance();

    CTransportJournals* journals = CTransportJournals::instance();
    if (!journals->open())
        return 1;
    timer.restart();
    for (int i = 0; i < count; ++i) {
        const COrmixMessage message = benchMessage(i);
        // Each message gets its own status call, passed as a one-element list that points at the
        // local message. The message outlives the call.
        if (!journals->addOutputMessageStatus({ &message }, QDateTime::currentDateTime(), CMessageStatusModel::Delivered,
                                              QString()))
            return 1;
    }
    report(QStringLiteral("statuses appended through the journal thread"), 3LL * count, timer.elapsed());

    timer.restart();
    for (int i = 0; i < count; ++i) {
        if (!journals->addInputMessage(benchMessage(i), QDateTime::currentDateTime()))
            return 1;
    }
    // Input rows count one per message, not three.
    report(QStringLiteral("input rows through the journal thread"), count, timer.elapsed());

    bool received = false;
    // count / 2 picks an id written by the input phase, so it should be found. "absent" can never
    // be found, because every benchMessage id begins with "bench".
    const qint64 present = lookUpMicroseconds(benchMessage(count / 2).messageId, &received);
    // received is reused by the next lookup, so each result is copied right after its call.
    const bool presentFound = received;
    const qint64 absent = lookUpMicroseconds(QStringLiteral("absent"), &received);
    const bool absentFound = received;
    const int repeats = 1000;
    timer.restart();
    for (int i = 0; i < repeats; ++i)
        lookUpMicroseconds(benchMessage(i * (count / repeats + 1) % count).messageId, &received);
    const double mean = timer.nsecsElapsed() / 1000.0 / repeats;
    out << QStringLiteral("haveInputMessageReceived at %1 input rows: %2 us (present: %3), %4 us (absent: %5), "
                          "mean of %6 calls %7 us")
               .arg(count)
               .arg(present)
               .arg(presentFound ? "found" : "NOT FOUND")
               .arg(absent)
               .arg(absentFound ? "FOUND" : "not found")
               .arg(repeats)
               .arg(mean, 0, 'f', 1)
        << Qt::endl;

    CTransportJournals::deleteInstance();
    CJournalsManager::deleteInstance();
    // The exit code depends only on whether the present id was found. The absent result is only
    // printed.
    return presentFound ? 0 : 1;
}
