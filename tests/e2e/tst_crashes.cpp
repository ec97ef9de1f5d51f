// Daemons killed at random moments while messages travel: the receiver, then the
// sender, each restarted at once; and the receiver killed at each flush, naming and
// rename while it takes a small message in and places it. Whatever a kill interrupts,
// every message arrives once and intact with its statuses and one journal row, nothing
// is left half received, every record still loads, the operator is told of every
// message, and the sender learns of every delivery. A daemon killed right after a
// delivery, between its records on disk and the journal commit its line or row waits
// for, has it in its journal once when it runs again. A received message's statuses,
// not flushed at placing, are written again at the start where a power loss took them.
//
//   tst_crashes [--kills N] [Qt Test options]    N kills of each daemon (default 10)
#include "cworkstation.h"

#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "cormixmessage.h"
#include "ctask.h"
#include "ctasknewinputmessage.h"
#include "ctransmitinfo.h"
#include "globalfiles.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

int g_kills = 10;

const int MessageSize = 1 << 20;
const int MessagesPerKill = 3;

} // namespace

class tst_Crashes : public QObject
{
    Q_OBJECT

private slots:
    void killedDaemonsLoseAndRepeatNothing();
    void receiverKilledAtEachCallLosesNothing_data();
    void receiverKilledAtEachCallLosesNothing();
    void killedDaemonKeepsItsQueuedRows_data();
    void killedDaemonKeepsItsQueuedRows();
    void statusesAPowerLossTookAreWrittenAgain();

private:
    // Every record of every message folder of the tree loads; the failures otherwise.
    static QStringList unreadableRecords(const CWorkstation& station);
    // sent (id -> file), all from a to b, arrived as the header says.
    static void checkNothingLost(const CWorkstation& a, const CWorkstation& b, const QHash<QString, QString>& sent);
};

QStringList tst_Crashes::unreadableRecords(const CWorkstation& station)
{
    QStringList failures;
    for (const QString& kind : QStringList{ "input", "output", "incomplete", "transit" }) {
        for (const QString& folder : station.messageFolders(kind)) {
            const QDir dir(folder);
            COrmixMessage message;
            CMessageStatuses statuses;
            QStringList errors{ message.load(dir), statuses.load(dir) };
            // An input message keeps no transfer record of its own, but always its statuses.
            if (kind == QLatin1String("input")) {
                if (!dir.exists(QStringLiteral("message.states")))
                    errors << QStringLiteral("no message.states");
            } else {
                CTransmitInfo transmit;
                errors << transmit.load(dir);
            }
            for (const QString& error : qAsConst(errors)) {
                if (!error.isEmpty())
                    failures << folder + ": " + error;
            }
        }
    }
    return failures;
}

void tst_Crashes::checkNothingLost(const CWorkstation& a, const CWorkstation& b, const QHash<QString, QString>& sent)
{
    const QString beta = Global::filteredName("Beta");
    auto allDelivered = [&]() {
        for (const QString& folder : a.messageFolders("output")) {
            if (E2e::transmitState(folder, beta) != 1)
                return false;
        }
        return true;
    };
    if (!E2e::waitFor(allDelivered, 120000)) {
        // Printed whole: a failure's message is cut short at a kilobyte.
        for (const QString& folder : a.messageFolders("output"))
            qWarning().noquote() << folder << "state" << E2e::transmitState(folder, beta);
        qWarning().noquote() << "--- Alpha's work log:\n" << a.workLogText().right(30000) << "\n--- Beta's work log:\n"
                             << b.workLogText().right(30000) << a.daemonLog(30000) << b.daemonLog(30000);
        QFAIL("not every message was delivered");
    }
    QCOMPARE(a.messageFolders("output").size(), sent.size());
    QVERIFY(E2e::waitFor([&]() { return b.messageFolders("incomplete").isEmpty(); }, 10000));

    QHash<QString, int> received;
    for (const QString& folder : b.messageFolders("input")) {
        COrmixMessage message;
        QCOMPARE(message.load(QDir(folder)), QString());
        ++received[message.messageId];
        QVERIFY(sent.contains(message.messageId));
        const QString file = sent.value(message.messageId);
        QCOMPARE(E2e::sha256(folder + "/files/" + QFileInfo(file).fileName()), E2e::sha256(file));
    }
    QCOMPARE(received.size(), sent.size());
    // The last rows wait a moment for a commit shared with later messages.
    const QString rows = QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT messageId) FROM inputMessages");
    E2e::waitFor([&]() { return b.journalRows(rows).value(0).value(1).toInt() >= sent.size(); }, 10000);
    const QList<QVariantList> journal = b.journalRows(rows);
    QCOMPARE(journal.value(0).value(0).toInt(), sent.size());
    QCOMPARE(journal.value(0).value(1).toInt(), sent.size());
    for (auto it = received.begin(); it != received.end(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(it.key() + " received more than once"));
    // Delivered once: a delivery recorded again after a kill adds no second row.
    for (const QString& folder : a.messageFolders("output")) {
        const QStringList history = E2e::statusHistory(folder, beta);
        QVERIFY2(history.count("3") == 1, qPrintable(folder + ": " + history.join(", ")));
    }
    // A notice may come twice after a kill, but never not at all.
    QSet<QString> noticed;
    for (const QString& path : b.taskFiles("toInterface")) {
        QString error;
        const std::unique_ptr<CTask> task = CTask::load(path, &error);
        QVERIFY2(task, qPrintable(path + ": " + error));
        if (task->type() == CTask::NewInputMessage)
            noticed.insert(static_cast<const CTaskNewInputMessage&>(*task).messageId);
    }
    for (const QString& id : sent.keys())
        QVERIFY2(noticed.contains(id), qPrintable(id + ": no notice for the operator"));
    QCOMPARE(unreadableRecords(a), QStringList());
    QCOMPARE(unreadableRecords(b), QStringList());
}

void tst_Crashes::killedDaemonsLoseAndRepeatNothing()
{
    QTemporaryDir files;
    CWorkstation a("Alpha");
    CWorkstation b("Beta");
    QCOMPARE(a.install(), QString());
    QCOMPARE(b.install(), QString());
    // Small blocks keep each transfer long enough to be cut.
    QCOMPARE(a.configure({ b.asPeer() }, { { "blockSizeKb", 32 } }), QString());
    QCOMPARE(b.configure({ a.asPeer() }, { { "blockSizeKb", 32 } }), QString());
    QVERIFY(b.start() && a.start());

    QHash<QString, QString> sent; // id -> file
    QRandomGenerator* random = QRandomGenerator::global();
    for (int kill = 0; kill < 2 * g_kills; ++kill) {
        const QString file = files.filePath(QStringLiteral("m%1.bin").arg(kill));
        QVERIFY(E2e::writeFile(file, MessageSize + random->bounded(MessageSize), quint32(kill + 1)));
        const QString id = a.send({ "Beta" }, { file });
        QVERIFY(!id.isEmpty());
        sent.insert(id, file);
        QTest::qWait(random->bounded(100, 900));
        CWorkstation& victim = kill < g_kills ? b : a;
        victim.kill();
        QVERIFY2(victim.start(), qPrintable(victim.name() + " did not start again"));
    }

    checkNothingLost(a, b, sent);
    if (QTest::currentTestFailed())
        return;
    qInfo("%d kills of each daemon, %d messages", g_kills, int(sent.size()));
}

void tst_Crashes::receiverKilledAtEachCallLosesNothing_data()
{
    QTest::addColumn<QString>("call");
    QTest::newRow("each flush of a file or a folder") << QStringLiteral("fsync");
    QTest::newRow("each file named once whole") << QStringLiteral("linkat");
    QTest::newRow("each rename of a record or a folder") << QStringLiteral("renameat,renameat2");
    QTest::newRow("each flush of a journal commit") << QStringLiteral("fdatasync");
}

// The receiver is killed at its first such call after the offer of a small message (one
// taken in and placed at once), then at the second while it takes the next, and so on,
// until one is placed with no kill: every step of its reception and placing is cut once.
void tst_Crashes::receiverKilledAtEachCallLosesNothing()
{
    QFETCH(QString, call);
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
        QSKIP("needs strace");
    QTemporaryDir files;
    CWorkstation a("Alpha");
    CWorkstation b("Beta");
    QCOMPARE(a.install(), QString());
    QCOMPARE(b.install(), QString());
    const QVariantMap fast{ { "Details/transportProtocolInterval", 1 },
                            { "Details/transportProtocolNewMessagesCheckInterval", 50 },
                            { "Details/transportProtocolNothingToSendTimeout", 50 } };
    QCOMPARE(a.configure({ b.asPeer() }, fast), QString());
    QCOMPARE(b.configure({ a.asPeer() }, fast), QString());
    QVERIFY(b.start() && a.start());

    const QString beta = Global::filteredName("Beta");
    QHash<QString, QString> sent; // id -> file
    bool placedWhole = false;
    int kills = 0;
    for (int when = 1; when <= 200 && !placedWhole; ++when) {
        QProcess tracer;
        if (!E2e::killAtCall(tracer, b.pid(), call, when))
            QSKIP("strace may not trace here");
        const QString file = files.filePath(QStringLiteral("m%1.bin").arg(when));
        QVERIFY(E2e::writeFile(file, 1024, quint32(when)));
        const QString id = a.send({ "Beta" }, { file });
        QVERIFY(!id.isEmpty());
        sent.insert(id, file);
        const auto delivered = [&]() {
            const QString folder = a.findMessage("output", id);
            return !folder.isEmpty() && E2e::transmitState(folder, beta) == 1;
        };
        QVERIFY2(E2e::waitFor([&]() { return !b.isRunning() || delivered(); }, 60000), qPrintable(a.daemonLog()));
        // Whether the daemon still runs is asked only once strace is gone: the call it
        // waits for may come after the delivery (a journal commit), and a daemon killed
        // then, never started again, would never write back its row.
        QVERIFY(E2e::untrace(tracer));
        placedWhole = !E2e::waitFor([&]() { return !b.isRunning(); }, 2000);
        if (placedWhole)
            break;
        ++kills;
        b.kill();
        QVERIFY2(b.start(), "Beta did not start again");
    }
    QVERIFY2(placedWhole, "a message was never placed without a kill");
    QVERIFY2(E2e::waitFor([&]() { return b.messageFolders("input").size() == sent.size(); }, 120000), qPrintable(b.daemonLog()));
    checkNothingLost(a, b, sent);
    qInfo("%s: %d kills, %d messages", qPrintable(call), kills, int(sent.size()));
}

void tst_Crashes::killedDaemonKeepsItsQueuedRows_data()
{
    QTest::addColumn<bool>("sender");
    QTest::newRow("sender, the delivery's line") << true;
    QTest::newRow("receiver, the received row") << false;
}

// A delivery's journal line and a received message's row wait for a commit shared with
// later messages; each kill comes right after the deliveries of a few messages are
// confirmed, their records on disk, mostly before that commit. After the start the journal holds each line or row
// once, and another start adds none.
void tst_Crashes::killedDaemonKeepsItsQueuedRows()
{
    QFETCH(bool, sender);
    QTemporaryDir files;
    CWorkstation a("Alpha");
    CWorkstation b("Beta");
    QCOMPARE(E2e::installPeers(a, b), QString());
    QVERIFY(b.start() && a.start());
    CWorkstation& victim = sender ? a : b;

    const QString beta = Global::filteredName("Beta");
    const QString delivered = QStringLiteral("SELECT statuses FROM outputMessages WHERE messageId = ? AND receiverFiltered = ?");
    const QString received = QStringLiteral("SELECT statusesLast FROM inputMessages WHERE messageId = ?");
    auto journaled = [&](const QString& id) {
        if (sender)
            return a.journalRows(delivered, { id, beta }).value(0).value(0).toString().count(QStringLiteral("\tДоставлено\t"));
        const QList<QVariantList> rows = b.journalRows(received, { id });
        return rows.value(0).value(0).toString() == QStringLiteral("Получено") ? rows.size() : 0;
    };
    QStringList sent;
    int beforeCommit = 0;
    for (int kill = 0; kill < g_kills; ++kill) {
        // Several messages, whose rows may share the commit the kill cuts short.
        QStringList folders;
        for (int k = 0; k < MessagesPerKill; ++k) {
            const QString file = files.filePath(QStringLiteral("s%1-%2.txt").arg(kill).arg(k));
            QVERIFY(E2e::writeFile(file, 1024, quint32(kill * MessagesPerKill + k + 1)));
            const QString id = a.send({ "Beta" }, { file });
            QVERIFY(!id.isEmpty());
            sent << id;
            folders << a.findMessage("output", id);
            QVERIFY(!folders.last().isEmpty());
        }
        auto allDelivered = [&]() {
            return std::all_of(folders.cbegin(), folders.cend(),
                               [&](const QString& folder) { return E2e::transmitState(folder, beta) == 1; });
        };
        QVERIFY2(E2e::waitFor(allDelivered, 60000, 2), qPrintable(a.daemonLog()));
        victim.kill();
        for (const QString& id : sent.mid(sent.size() - MessagesPerKill))
            beforeCommit += journaled(id) == 0 ? 1 : 0;
        QVERIFY2(victim.start(), qPrintable(victim.name() + " did not start again"));
    }
    QVERIFY(victim.stop());
    QVERIFY(victim.start());
    QSet<QString> noticed;
    const auto noticesRead = [&] {
        noticed.clear();
        for (const QString& path : b.taskFiles("toInterface")) {
            const std::unique_ptr<CTask> task = CTask::load(path, nullptr);
            if (task && task->type() == CTask::NewInputMessage)
                noticed.insert(static_cast<const CTaskNewInputMessage&>(*task).messageId);
        }
        return true;
    };
    // What a received message lost is written back as input/ is indexed, after the start.
    QVERIFY(E2e::waitFor([&] {
        return noticesRead() && std::all_of(sent.cbegin(), sent.cend(), [&](const QString& id) { return journaled(id) >= 1 && noticed.contains(id); });
    }, 60000));
    for (const QString& id : qAsConst(sent)) {
        QCOMPARE(E2e::statusHistory(a.findMessage("output", id), beta).count("3"), 1);
        QVERIFY2(journaled(id) == 1, qPrintable(id + " is not journaled once"));
        QVERIFY2(noticed.contains(id), qPrintable(id + ": no notice for the operator"));
    }
    qInfo("%d kills, %d of %d rows taken before their commit", g_kills, beforeCommit, int(sent.size()));
}

// What a power loss may leave of a placed message's statuses, which are named before
// the placing but not flushed: no file, an empty one, its size in zeros, or old blocks of
// another message's. The start after a run that did not stop in order writes each
// again, made and received, received when its folder last changed; the whole one stays
// as it was. An orderly stop flushes everything, and the start after it reads no
// statuses; the one after the next kill reads them again.
void tst_Crashes::statusesAPowerLossTookAreWrittenAgain()
{
    QTemporaryDir files;
    CWorkstation a("Alpha");
    CWorkstation b("Beta");
    QCOMPARE(E2e::installPeers(a, b), QString());
    QVERIFY(b.start() && a.start());
    const QStringList damages{ "none", "removed", "empty", "zeros", "another message's" };
    QStringList ids;
    for (int k = 0; k < damages.size(); ++k) {
        const QString file = files.filePath(QStringLiteral("p%1.txt").arg(k));
        QVERIFY(E2e::writeFile(file, 1024, quint32(k + 1)));
        ids << a.send({ "Beta" }, { file });
        QVERIFY(!ids.last().isEmpty());
    }
    auto allPlaced = [&]() {
        return std::all_of(ids.cbegin(), ids.cend(), [&](const QString& id) { return !b.findMessage("input", id).isEmpty(); });
    };
    QVERIFY2(E2e::waitFor(allPlaced, 60000), qPrintable(b.daemonLog()));
    b.kill();

    QHash<QString, QByteArray> kept; // id -> the bytes that must stay
    QHash<QString, QDateTime> changed; // id -> when its folder last changed
    const QByteArray otherBytes = E2e::fileBytes(b.findMessage("input", ids.first()) + "/message.states");
    for (int k = 0; k < damages.size(); ++k) {
        const QString folder = b.findMessage("input", ids.at(k));
        QFile statuses(folder + "/message.states");
        const qint64 size = statuses.size();
        if (damages.at(k) == "none")
            kept.insert(ids.at(k), otherBytes);
        else if (damages.at(k) == "removed")
            QVERIFY(statuses.remove());
        else
            QVERIFY(statuses.open(QIODevice::WriteOnly | QIODevice::Truncate));
        if (damages.at(k) == "zeros")
            QCOMPARE(statuses.write(QByteArray(int(size), '\0')), size);
        else if (damages.at(k) == "another message's")
            QCOMPARE(statuses.write(otherBytes), qint64(otherBytes.size()));
        statuses.close();
        changed.insert(ids.at(k), QFileInfo(folder).lastModified());
    }
    const QString line = QStringLiteral("утрачены или повреждены");
    // The received messages are looked at after the start, while the daemon already serves;
    // a stop before they all were would leave no mark of an orderly stop.
    const QString indexed = QStringLiteral("Загружено %1 входящих сообщений").arg(damages.size());
    const auto startAndIndex = [&]() {
        const int before = b.logText().count(indexed);
        return b.start() && E2e::waitFor([&]() { return b.logText().count(indexed) > before; }, 60000);
    };
    QVERIFY(startAndIndex());
    QVERIFY(b.stop());
    QCOMPARE(b.logText().count(line), damages.size() - 1);
    for (int k = 0; k < damages.size(); ++k) {
        const QString folder = b.findMessage("input", ids.at(k));
        COrmixMessage message;
        QCOMPARE(message.load(QDir(folder)), QString());
        CMessageStatuses statuses;
        QCOMPARE(statuses.load(QDir(folder)), QString());
        QCOMPARE(statuses.messageId, ids.at(k));
        const CMessageStatusModel* history = statuses.model(QString());
        QVERIFY2(history && history->rowCount() == 2, qPrintable(damages.at(k)));
        QCOMPARE(history->item(0)->status, int(CMessageStatusModel::Created));
        QCOMPARE(history->item(0)->time, message.created);
        QCOMPARE(history->item(1)->status, int(CMessageStatusModel::Received));
        if (kept.contains(ids.at(k)))
            QCOMPARE(E2e::fileBytes(folder + "/message.states"), kept.value(ids.at(k)));
        else
            QCOMPARE(history->item(1)->time, changed.value(ids.at(k)));
    }

    // After the orderly stop above, a file taken now is not looked for; after a kill it is.
    QVERIFY(QFile::remove(b.findMessage("input", ids.first()) + "/message.states"));
    QVERIFY(startAndIndex());
    QVERIFY(b.stop());
    QCOMPARE(b.logText().count(line), damages.size() - 1);
    QVERIFY(startAndIndex());
    b.kill();
    QVERIFY(startAndIndex());
    QVERIFY(b.stop());
    QCOMPARE(b.logText().count(line), damages.size());
}

int main(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--kills" && i + 1 < argc)
            g_kills = qMax(1, QByteArray(argv[++i]).toInt());
        else
            arguments << QString::fromLocal8Bit(argv[i]);
    }
    QCoreApplication application(argc, argv);
    tst_Crashes test;
    return QTest::qExec(&test, arguments);
}

#include "tst_crashes.moc"
