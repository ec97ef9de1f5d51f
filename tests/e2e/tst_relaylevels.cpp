// ormixRelay keeps its levels apart where no message crosses: a deletion task a level-0
// user writes naming a level-3 message does not reach the peer, which keeps its part of
// that message (as it does with no task, and unlike with the level's own task); accounts
// of levels 0 to 2 holding all the IPC connections they may leave a level-3 `send` its
// share; and a message folder that came without an announcement goes without a restart.
// The level's users are accounts by number (no entry in the machine's account database),
// each owning its level's tree.
#include "cworkstation.h"

#include "cmessagestatuses.h"
#include "cormixmessage.h"
#include "ctaskoutputmessagedeleted.h"
#include "ctransmitinfo.h"
#include "requireroot.h"

#include <QDirIterator>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int Timeout = 30000;
const int DeliveryTimeout = 120000;
// The relay's look at the folders, every 20 s by default; the least it may be set to.
const int FolderScanInterval = 1000;
const uint FirstLevelUser = 4310;
const qint64 LargeSize = qint64(96) << 20;

uint userOf(int level)
{
    return FirstLevelUser + uint(level);
}

bool run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(Timeout) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The settings and the key readable by all.
bool shareSettings(const CWorkstation& station)
{
    bool done = true;
    const QDir settings(station.path(QStringLiteral("settings")));
    for (const QString& name : settings.entryList(QDir::Files))
        done = done && ::chmod(QFile::encodeName(settings.absoluteFilePath(name)).constData(), 0644) == 0;
    return done;
}

// The tree passable to every account down to the levels' folders.
bool openTree(const CWorkstation& station)
{
    bool done = true;
    for (const char* folder : { ".", "bin", "settings", "data" })
        done = done && ::chmod(QFile::encodeName(station.path(QLatin1String(folder))).constData(), 0755) == 0;
    return done;
}

// Each level's tree to its user, who alone may write it; the rest of the tree passable.
bool giveLevels(const CWorkstation& station)
{
    bool done = openTree(station);
    for (int level = 0; level < 4; ++level) {
        const QString tree = station.path(QStringLiteral("data/%1").arg(level));
        done = done && QDir().mkpath(tree + QStringLiteral("/messages/output"))
            && run(QStringLiteral("chown"), { QStringLiteral("-R"), QStringLiteral("%1:%1").arg(userOf(level)), tree })
            && ::chmod(QFile::encodeName(tree).constData(), 0770) == 0;
    }
    return done;
}

// The id and the folder of the message `send` wrote, from its first line.
QStringList written(const CWorkstation::ClientRun& run)
{
    const QString line = run.out.section(QLatin1Char('\n'), 0, 0).trimmed();
    return { line.section(QLatin1Char(' '), 1, 1), line.section(QStringLiteral(" записано в "), 1) };
}

// Attachment bytes of the level's messages being received.
qint64 incompleteBytes(const CWorkstation& station, int level)
{
    qint64 bytes = 0;
    QDirIterator files(station.path(QStringLiteral("data/%1/messages/incomplete").arg(level)), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QFileInfo file(files.next());
        if (file.dir().dirName() == QLatin1String("files"))
            bytes += file.size();
    }
    return bytes;
}

// The message of the folder rewritten to another id, as a level's user may: its record,
// transfer record and statuses.
bool rewriteId(const QString& folder, const QString& id)
{
    const QDir dir(folder);
    COrmixMessage message;
    CTransmitInfo transmit;
    CMessageStatuses statuses;
    if (!message.load(dir).isEmpty() || !transmit.load(dir).isEmpty() || !statuses.load(dir).isEmpty())
        return false;
    message.messageId = transmit.messageId = statuses.messageId = id;
    return message.save(dir).isEmpty() && transmit.save(dir).isEmpty() && statuses.save(dir).isEmpty();
}

// The files below the station's root that an account of level 0 may read by the layout:
// all but the higher levels' trees, the relay's own folder, the installed programs and
// the daemon's console, which the test keeps for root.
QStringList filesLevelZeroReads(const CWorkstation& station)
{
    static const QStringList Closed { "data/1", "data/2", "data/3", "run", "bin", "lib", "share" };
    QStringList files;
    QDirIterator entries(station.root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        const QString relative = QDir(station.root()).relativeFilePath(path);
        if (relative != QLatin1String("daemon.out")
            && std::none_of(Closed.cbegin(), Closed.cend(), [&](const QString& folder) { return relative.startsWith(folder + '/'); }))
            files << path;
    }
    return files;
}

// Level 0's watch, running once it could read the settings (the relay writes back the
// settings it reads, for root alone, at times of its own).
bool startLevelZeroWatch(const CWorkstation& station, QProcess& watch)
{
    return E2e::waitFor([&] {
        shareSettings(station);
        watch.start(QStringLiteral("setpriv"),
                    { QStringLiteral("--reuid=%1").arg(userOf(0)), QStringLiteral("--regid=%1").arg(userOf(0)), QStringLiteral("--clear-groups"),
                      station.path(QStringLiteral("bin/ormixClient")), QStringLiteral("--root"), station.root(), QStringLiteral("watch") });
        return watch.waitForStarted(Timeout) && !watch.waitForFinished(2000);
    }, Timeout);
}

// What the watch printed, whether it ended with the daemon or is ended here.
QString printedBy(QProcess& watch)
{
    if (watch.state() != QProcess::NotRunning && !watch.waitForFinished(Timeout)) {
        watch.kill();
        watch.waitForFinished(Timeout);
    }
    return QString::fromUtf8(watch.readAllStandardOutput() + watch.readAllStandardError());
}

} // namespace

class tst_RelayLevels : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void taskActsAtItsOwnLevel_data();
    void taskActsAtItsOwnLevel();
    void levelKeepsItsShareOfConnections();
    void unannouncedMessageGoes();
    void levelThreeWorkStaysAtLevelThree();
};

void tst_RelayLevels::initTestCase()
{
    REQUIRE_ROOT("The level users are other accounts and need root; run the tests as root.",
                 "Needs root to act as other accounts.");
}

void tst_RelayLevels::taskActsAtItsOwnLevel_data()
{
    QTest::addColumn<int>("taskLevel"); // the tree the deletion task is written in; -1: none
    QTest::addColumn<bool>("levelZeroCopy"); // level 0 also holds a message under the id
    QTest::addColumn<bool>("partStays");
    QTest::newRow("no task") << -1 << false << true;
    QTest::newRow("level-0 task naming the level-3 message") << 0 << false << true;
    QTest::newRow("level-0 message and task under the level-3 id") << 0 << true << true;
    QTest::newRow("the level's own task") << 3 << false << false;
}

// A level-3 message is half received by Beta when Alpha stops; Alpha's operator pauses it,
// and a task deleting it is written in a level's tree. Alpha started again sends the tasks
// it holds before a level-0 message: once that is delivered, Beta has had whatever task
// went. Level 0 may also have written a message of its own under the level-3 id, which
// its levels loading first would once have let take the id: the level-3 message still
// loads, Beta keeps its part, and once resumed it is delivered.
void tst_RelayLevels::taskActsAtItsOwnLevel()
{
    QFETCH(int, taskLevel);
    QFETCH(bool, levelZeroCopy);
    QFETCH(bool, partStays);
    CWorkstation alpha(QStringLiteral("Alpha"));
    CWorkstation beta(QStringLiteral("Beta"));
    QCOMPARE(alpha.installWithFourLevels({ beta.asPeer() }), QString());
    QCOMPARE(beta.installWithFourLevels({ alpha.asPeer() }), QString());
    const QString large = alpha.path(QStringLiteral("large.bin"));
    const QString small = alpha.path(QStringLiteral("small.bin"));
    QVERIFY(E2e::writeFile(large, LargeSize, 5) && E2e::writeFile(small, 1000, 6));
    QVERIFY(beta.start() && alpha.start());
    const QStringList secret = written(alpha.client({ "send", "--to", "Beta", "--secrecy", "3", large }));
    QVERIFY(!secret.first().isEmpty());
    // Past a few of the checks that make the received bytes a part the receiver keeps.
    QVERIFY2(E2e::waitFor([&] { return incompleteBytes(beta, 3) >= LargeSize / 4; }, DeliveryTimeout, 20), qPrintable(beta.daemonLog()));
    QVERIFY(alpha.stop());
    QCOMPARE(alpha.client({ "pause", secret.first() }).exitCode, 2);
    // Beta writes what was on its way and keeps the part as far as its count goes once the
    // connection is gone: the part is taken when it no longer changes.
    qint64 part = -1;
    QVERIFY(E2e::waitFor([&] {
        const qint64 now = incompleteBytes(beta, 3);
        const bool still = now == part;
        part = now;
        return still;
    }, DeliveryTimeout, 1000));
    QVERIFY2(part > 0 && part < LargeSize, qPrintable(QString::number(part)));

    QString taskPath;
    if (taskLevel >= 0) {
        CTaskOutputMessageDeleted task;
        task.messageId = secret.first();
        task.receivers = QStringList { QStringLiteral("Beta") };
        taskPath = alpha.path(QStringLiteral("data/%1/tasks/toTransport/00000001.task").arg(taskLevel));
        QVERIFY(QDir().mkpath(QFileInfo(taskPath).absolutePath()));
        QCOMPARE(task.save(taskPath, false), QString());
    }
    if (levelZeroCopy) {
        // Written by a program of level 0: its user's files.
        const QStringList copy = written(alpha.client({ "send", "--to", "Beta", small }));
        QVERIFY(!copy.last().isEmpty() && rewriteId(copy.last(), secret.first()));
        QVERIFY(run(QStringLiteral("chown"), { QStringLiteral("-R"), QStringLiteral("%1:%1").arg(userOf(0)), copy.last() }));
    }
    QVERIFY(alpha.start());
    const QStringList marker = written(alpha.client({ "send", "--to", "Beta", small }));
    QVERIFY(!marker.first().isEmpty());
    QVERIFY2(E2e::waitFor([&] { return E2e::transmitState(marker.last(), "beta") == 1; }, DeliveryTimeout),
             qPrintable(alpha.daemonLog()));

    QCOMPARE(incompleteBytes(beta, 3) == part, partStays);
    QCOMPARE(beta.workLogText().contains(QStringLiteral("Получена задача удаления принимаемого сообщения")), !partStays);
    if (taskLevel == 0) {
        // Refused in the words of an id the level does not hold, in the level's own log.
        const QString refusal = QStringLiteral("Задача '%1' типа 2 удаляется: сообщения с id '%2' на этом уровне секретности нет.")
                                    .arg(taskPath, secret.first());
        QVERIFY2(alpha.levelLogText(0).contains(refusal), qPrintable(alpha.daemonLog()));
        QVERIFY(!QFile::exists(taskPath));
    }
    if (!levelZeroCopy)
        return;
    QVERIFY(!alpha.levelLogText(3).contains(QStringLiteral("дублируется")));
    QVERIFY(alpha.levelLogText(0).contains(QStringLiteral("Идентификатор создан не для уровня секретности 0.")));
    // The level-3 message is held, where it was, with its transfer record; resumed, it is
    // the one the id names, and it is delivered.
    QCOMPARE(E2e::transmitState(secret.last(), "beta"), 0);
    QCOMPARE(alpha.client({ "resume", secret.first() }).exitCode, 0);
    QVERIFY2(E2e::waitFor([&] { return E2e::transmitState(secret.last(), "beta") == 1; }, DeliveryTimeout),
             qPrintable(alpha.daemonLog()));
}

// Accounts of levels 0 to 2 each ask for the most an account may hold (16) of a relay
// that takes 40 in all: together they would take every one, and a level-3 `send` would
// end with 2 or 3. Each level keeps its share, and the per-account limit stays.
void tst_RelayLevels::levelKeepsItsShareOfConnections()
{
    CWorkstation alpha(QStringLiteral("Alpha"));
    QCOMPARE(alpha.installWithFourLevels({ { QStringLiteral("Beta"), freePort() } }, { { QStringLiteral("Details/ipcMaxConnections"), 40 } }),
             QString());
    const QString report = alpha.path(QStringLiteral("report.txt"));
    QVERIFY(E2e::writeFile(report, 1000));
    QVERIFY(::chmod(QFile::encodeName(report).constData(), 0644) == 0);
    QVERIFY(alpha.start());
    QVERIFY(giveLevels(alpha) && shareSettings(alpha));

    std::vector<std::unique_ptr<QProcess>> holders;
    int held = 0;
    for (int level = 0; level < 3; ++level) {
        holders.push_back(std::make_unique<QProcess>());
        QProcess& holder = *holders.back();
        holder.start(QStringLiteral("setpriv"),
                     { QStringLiteral("--reuid=%1").arg(userOf(level)), QStringLiteral("--regid=%1").arg(userOf(level)),
                       QStringLiteral("--clear-groups"), QStringLiteral(TRANSPORT_CLIENT_PROBE), alpha.path(QStringLiteral("bin")),
                       QString::number(alpha.ipcPort()), QStringLiteral("hold"), QStringLiteral("16") });
        while (!holder.canReadLine() && holder.waitForReadyRead(Timeout)) {
        }
        const QByteArray line = holder.readLine().trimmed();
        QVERIFY2(line.startsWith("HELD "), line.constData());
        const int count = line.mid(5).toInt();
        QVERIFY2(count > 0 && count <= 16, line.constData());
        held += count;
    }
    QVERIFY2(held < 40, qPrintable(QString::number(held)));

    // The relay writes back the settings it reads first, the connections' limits among them.
    QVERIFY(shareSettings(alpha));
    const CWorkstation::ClientRun sent = alpha.clientAs(userOf(3), {}, { "send", "--to", "Beta", "--secrecy", "3", report });
    QVERIFY2(sent.exitCode == 0 && sent.out.contains(QStringLiteral("Уведомление о новом сообщении отправлено транспорту")),
             qPrintable(sent.out + sent.err + alpha.daemonLog()));
    for (const std::unique_ptr<QProcess>& holder : holders) {
        holder->closeWriteChannel();
        if (!holder->waitForFinished(Timeout))
            holder->kill();
    }
}

// The relay was not told of the message (its folder put in place while the relay ran,
// as a client that could not reach it leaves one): it goes all the same, without a restart.
void tst_RelayLevels::unannouncedMessageGoes()
{
    CWorkstation alpha(QStringLiteral("Alpha"));
    CWorkstation beta(QStringLiteral("Beta"));
    QCOMPARE(alpha.installWithFourLevels({ beta.asPeer() }, { { "Details/transportFolderScanInterval", FolderScanInterval } }),
             QString());
    QCOMPARE(beta.installWithFourLevels({ alpha.asPeer() }), QString());
    const QString report = alpha.path(QStringLiteral("report.txt"));
    QVERIFY(E2e::writeFile(report, 1000));
    const CWorkstation::ClientRun sent = alpha.client({ "send", "--to", "Beta", report });
    QCOMPARE(sent.exitCode, 2);
    QVERIFY2(sent.err.contains(QStringLiteral("Работающий транспорт найдет сообщение в течение минуты")), qPrintable(sent.err));
    const QString folder = written(sent).last();
    const QString aside = alpha.path(QStringLiteral("data/0/messages/aside"));
    QVERIFY(QDir().rename(folder, aside));

    QVERIFY(beta.start() && alpha.start());
    const qint64 pid = alpha.pid();
    QVERIFY(QDir().rename(aside, folder));
    QVERIFY2(E2e::waitFor([&] { return E2e::transmitState(folder, "beta") == 1; }, DeliveryTimeout), qPrintable(alpha.daemonLog()));
    QCOMPARE(alpha.pid(), pid);
    QVERIFY(alpha.logText().contains(QStringLiteral("о котором транспорт не был уведомлен")));
}

// A hundred level-3 messages to one abonent within a minute or so, found, sent, delivered,
// with the status tasks that come back, and a deletion task: every one has its lines in level
// 3's work logs at both ends, however many a minute, and nothing level 0 may read at
// either station (logs, work logs, journals, task files, settings) names a level-3 id or
// folder, and level 0's watch prints nothing of it.
void tst_RelayLevels::levelThreeWorkStaysAtLevelThree()
{
    const int Count = 100;
    CWorkstation alpha(QStringLiteral("Alpha"));
    CWorkstation beta(QStringLiteral("Beta"));
    // The settings the relay writes back stay readable by the levels' users.
    QCOMPARE(alpha.installWithFourLevels({ beta.asPeer() }, { { QStringLiteral("Permissions/filePermissions"), 0x6644 } }), QString());
    QCOMPARE(beta.installWithFourLevels({ alpha.asPeer() }), QString());
    // Keyed to each other: each proves itself, and its messages' lines are all written.
    const QString key = alpha.path(QStringLiteral("beta.key"));
    QCOMPARE(alpha.shareKey(beta, key), QString());
    const QString report = alpha.path(QStringLiteral("report.txt"));
    QVERIFY(E2e::writeFile(report, 190));
    QVERIFY(::chmod(QFile::encodeName(report).constData(), 0644) == 0);
    QVERIFY(giveLevels(alpha));
    QVERIFY(beta.start() && alpha.start());
    QVERIFY(openTree(alpha) && shareSettings(alpha));

    QProcess watch;
    QVERIFY(startLevelZeroWatch(alpha, watch));

    QStringList ids;
    QStringList folders;
    for (int i = 0; i < Count; ++i) {
        // The relay writes back the settings it reads, for root alone, at times of its own.
        CWorkstation::ClientRun run;
        QVERIFY(E2e::waitFor([&] {
            run = alpha.clientAs(userOf(3), {}, { "send", "--to", "Beta", "--secrecy", "3", report });
            return run.exitCode == 0 || !shareSettings(alpha);
        }, Timeout));
        const QStringList sent = written(run);
        QVERIFY2(!sent.first().isEmpty(), qPrintable(QString::number(i) + ": " + run.out + run.err));
        ids << sent.first();
        folders << sent.last();
    }
    for (const QString& folder : qAsConst(folders))
        QVERIFY2(E2e::waitFor([&] { return E2e::transmitState(folder, "beta") == 1; }, DeliveryTimeout), qPrintable(alpha.daemonLog()));

    // A deletion task of level 3: a message written while the relay is stopped and
    // deleted before it went; the task goes to Beta at the next start.
    QVERIFY(alpha.stop());
    QString printed = printedBy(watch);
    QVERIFY(shareSettings(alpha));
    const CWorkstation::ClientRun sentAlone = alpha.clientAs(userOf(3), {}, { "send", "--to", "Beta", "--secrecy", "3", report });
    const QStringList unsent = written(sentAlone);
    QVERIFY2(!unsent.first().isEmpty(), qPrintable(sentAlone.out + sentAlone.err));
    ids << unsent.first();
    const CWorkstation::ClientRun deleted = alpha.clientAs(userOf(3), {}, { "delete", unsent.first() });
    const QString taskPath = deleted.out.section(QStringLiteral(" записана в "), 1).section(QLatin1Char('\n'), 0, 0).trimmed();
    QVERIFY2(QFile::exists(taskPath), qPrintable(deleted.out + deleted.err));
    QVERIFY(alpha.start());
    QProcess watchAgain;
    QVERIFY(startLevelZeroWatch(alpha, watchAgain));
    QVERIFY2(E2e::waitFor([&] { return beta.levelLogText(3).contains(QStringLiteral("Получена задача удаления принимаемого сообщения. id: %1.").arg(unsent.first())); },
                          DeliveryTimeout),
             qPrintable(alpha.daemonLog()));
    QVERIFY(alpha.stop() && beta.stop());
    printed += printedBy(watchAgain);

    const QString sentLog = alpha.levelLogText(3);
    const QString receivedLog = beta.levelLogText(3);
    for (const QString& id : ids.mid(0, Count)) {
        QVERIFY2(sentLog.contains(QStringLiteral("Сообщение id: %1 полностью передано").arg(id)), qPrintable(id));
        QVERIFY2(sentLog.contains(QStringLiteral("(id: %1)").arg(id)), qPrintable(id));
    }
    QVERIFY(receivedLog.count(QStringLiteral("Сообщение полностью принято")) >= Count);

    for (const CWorkstation* station : { &alpha, &beta }) {
        for (const QString& path : filesLevelZeroReads(*station)) {
            const QByteArray bytes = E2e::fileBytes(path);
            QVERIFY2(!bytes.contains("data/3/"), qPrintable(path));
            for (const QString& id : qAsConst(ids))
                QVERIFY2(!bytes.contains(id.toLatin1()), qPrintable(path + ": " + id));
        }
    }
    for (const QString& id : qAsConst(ids))
        QVERIFY2(!printed.contains(id), qPrintable(printed));
    for (const QString& line : printed.split(QLatin1Char('\n')))
        QVERIFY2(!line.contains(QStringLiteral("Скорость")) || !line.contains(QRegularExpression(QStringLiteral("[1-9]"))), qPrintable(line));
}

QTEST_GUILESS_MAIN(tst_RelayLevels)
#include "tst_relaylevels.moc"
