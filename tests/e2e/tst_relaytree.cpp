// Guards what ormixRelay, run as root, does where other accounts write: in the data
// tree of a secrecy level, which the level's users may write, and in the settings and
// data folders the relay's account owned in an older release. A link, a dangling link,
// a pipe, a set-id file, a hard link to another account's file or a link swapped in and
// out while it works, planted anywhere in level 0's tree by a level-0 user (nobody,
// through setpriv) or in settings/ and data/ by the relay's account, at its start,
// while it receives, sends and deletes automatically, at its stop and at root's
// `ormixClient setup` after it, never leads it to a file outside the tree, never gives a
// file of root's a set-id or world bit and never holds it up; and nothing it or the
// client that wrote it logs about a level-2 message, or about a level-2 user's work
// (whatever thread of the relay the work passes through), lands in a lower level's log.
#include "cpopulatedtree.h"
#include "ctreelayout.h"
#include "ctreesweep.h"

#include "requireroot.h"

#include <QDirIterator>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const RootMissing = "These cases run ormixRelay as root and the attack as another user; run the tests as root.";
const char* const RootSkipped = "Needs root to run ormixRelay and a user of level 0.";

const int Timeout = 30000;
const int StartTimeout = 20000;
const int StopTimeout = 10000;
// How long a run of the sweep gives the relay for a delivery and an automatic deletion
// that the planted entries may prevent.
const int WorkTime = 3000;

QString quoted(const QString& path)
{
    return QLatin1Char('\'') + path + QLatin1Char('\'');
}

// The text of every file below the folder whose name matches.
QString textOf(const QString& folder, const QStringList& patterns)
{
    QString text;
    QDirIterator files(folder, patterns, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

// Level 2 to the level-2 user's group, levels 0 and 1 to root alone, the installation
// passable by all and the settings readable by the user's group, which is the group all
// the levels' users share.
bool openLevelTwoToItsUser(const CWorkstation& station, uint user)
{
    for (const char* folder : { "data/0", "data/1", "data/2" }) {
        if (!QDir(station.root()).mkpath(QLatin1String(folder)))
            return false;
    }
    const auto set = [&station](const QString& relative, uint group, mode_t mode) {
        const QByteArray path = QFile::encodeName(station.path(relative));
        return ::chown(path.constData(), 0, group) == 0 && ::chmod(path.constData(), mode) == 0;
    };
    bool done = set(QStringLiteral("."), 0, 0755) && set(QStringLiteral("bin"), 0, 0755) && set(QStringLiteral("data"), 0, 0755)
        && set(QStringLiteral("settings"), user, 02750) && set(QStringLiteral("data/0"), 0, 0770) && set(QStringLiteral("data/1"), 0, 0770);
    for (const QString& name : QDir(station.path(QStringLiteral("settings"))).entryList(QDir::Files))
        done = done && set(QStringLiteral("settings/") + name, user, 0640);
    return done && CPopulatedTree::giveToLevelZero(station.path(QStringLiteral("data/2"))).isEmpty();
}

// The id a send printed ("Сообщение <id> записано в <folder>"), or empty.
QString sentId(const CWorkstation::ClientRun& run)
{
    return run.exitCode == 0 ? run.out.section(QLatin1Char(' '), 1, 1) : QString();
}

} // namespace

class tst_RelayTree : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void plantedLinkLeadsNowhere_data();
    void plantedLinkLeadsNowhere();
    void levelTwoWorkStaysOutOfLowerLogs();
    void sweepOfPlantedEntries_data();
    void sweepOfPlantedEntries();
    void sweepOfTheRelaysEntries_data();
    void sweepOfTheRelaysEntries();

private:
    CTreeSweep m_sweep;
};

void tst_RelayTree::initTestCase()
{
    REQUIRE_ROOT(RootMissing, RootSkipped);
}

void tst_RelayTree::plantedLinkLeadsNowhere_data()
{
    QTest::addColumn<QString>("planted"); // below data/0
    QTest::addColumn<QString>("target");  // in the canary
    QTest::addColumn<QString>("logged");
    QTest::newRow("journal") << "journals_2.2.db" << "inner/journals_2.2.db" << "Не удалось открыть базу данных журналов уровня 0";
    QTest::newRow("unfinished copy into input") << "messages/input/.copy_x" << "inner"
                                                << "не каталог (символьная ссылка): удаляется только имя";
    QTest::newRow("unfinished copy into transit") << "messages/transit/.copy_x" << "inner"
                                                  << "не каталог (символьная ссылка): удаляется только имя";
    QTest::newRow("unstarted reception") << "messages/incomplete/00000001" << "reception" << "это не каталог (символьная ссылка)";
    QTest::newRow("unfinished removal in transit") << "messages/transit/.remove_x" << "inner" << "Завершено прерванное удаление каталога";
    QTest::newRow("unfinished removal in messages") << "messages/.remove_x" << "inner" << "Завершено прерванное удаление каталога";
}

// A link a user of level 0 made into a folder of root's: the relay's start neither makes
// a database there nor empties it, and says what it found.
void tst_RelayTree::plantedLinkLeadsNowhere()
{
    QFETCH(QString, planted);
    QFETCH(QString, target);
    QFETCH(QString, logged);
    QCOMPARE(m_sweep.makeCanary(), QString());
    const QStringList canary = CTreeSweep::snapshot(m_sweep.canary());
    CWorkstation station(QStringLiteral("Alpha"));
    QCOMPARE(station.install(), QString());
    QCOMPARE(station.configure({}), QString());
    const QString level = station.path(QStringLiteral("data/0"));
    for (const char* folder : { "messages/input", "messages/transit", "messages/incomplete" })
        QVERIFY(QDir(level).mkpath(QLatin1String(folder)));
    for (const char* folder : { ".", "data" })
        QVERIFY(::chmod(QFile::encodeName(station.path(QLatin1String(folder))).constData(), 0755) == 0);
    QCOMPARE(CPopulatedTree::giveToLevelZero(level), QString());

    const QString link =
        QStringLiteral("ln -s %1 %2").arg(quoted(m_sweep.canary() + QLatin1Char('/') + target), quoted(level + QLatin1Char('/') + planted));
    QCOMPARE(CPopulatedTree::runAsLevelZeroUser(link), 0);
    QVERIFY(station.start(StartTimeout));
    const bool said = E2e::waitFor([&] { return station.logText().contains(logged); }, Timeout);
    QCOMPARE(station.client({ "channels" }).exitCode, 0);
    QVERIFY(station.stop(StopTimeout));
    QCOMPARE(CTreeSweep::snapshot(m_sweep.canary()), canary);
    QVERIFY2(said, qPrintable(station.daemonLog()));
}

// A level-2 message sent and received, and the work of a user of level 2 alone at the
// sender: a message it sends, its status, a pause and a resume, a deletion that a task
// carries to the receiver, and notices naming a message and a folder it made up, which
// the relay refuses or does not know. Neither relay writes any of it into a log or work
// log of level 0 or 1, which a level-0 export would take, in any category: a line about
// something unknown goes to the log of the one who asked. Level 2 has them.
void tst_RelayTree::levelTwoWorkStaysOutOfLowerLogs()
{
    const uint levelTwoUser = CPopulatedTree::LevelZeroUser;
    CWorkstation alpha(QStringLiteral("Alpha"));
    CWorkstation beta(QStringLiteral("Beta"));
    for (CWorkstation* station : { &alpha, &beta }) {
        CWorkstation* other = station == &alpha ? &beta : &alpha;
        QCOMPARE(station->install(), QString());
        // Every category written: no line about the message may go astray.
        QCOMPARE(station->configure({ other->asPeer() }, { { QStringLiteral("Debug/all"), true } }), QString());
        // 2: written, the daemon is not running yet.
        QCOMPARE(station->client({ "secrecy", "Несекретно", "ДСП", "Секретно" }).exitCode, 2);
        QVERIFY(station->start());
        // The first client makes the IPC key.
        QCOMPARE(station->client({ "channels" }).exitCode, 0);
        QVERIFY(openLevelTwoToItsUser(*station, levelTwoUser));
    }
    const QString attachment = alpha.path(QStringLiteral("report.bin"));
    QVERIFY(E2e::writeFile(attachment, 3000));
    QVERIFY(::chmod(QFile::encodeName(attachment).constData(), 0644) == 0);
    QStringList ids;
    const QStringList sendLevelTwo { "send", "--to", "Beta", "--secrecy", "2", attachment };
    ids << sentId(alpha.client(sendLevelTwo));
    const CWorkstation::ClientRun sentByUser = alpha.clientAs(levelTwoUser, {}, sendLevelTwo);
    ids << sentId(sentByUser);
    QVERIFY2(!ids.contains(QString()), qPrintable(sentByUser.out + sentByUser.err));
    const QDir input(beta.path(QStringLiteral("data/2/messages/input")));
    QVERIFY2(E2e::waitFor([&] { return input.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() == 2; }, Timeout),
             qPrintable(beta.daemonLog()));
    QCOMPARE(alpha.client({ "status", ids.first() }).exitCode, 0);
    QCOMPARE(alpha.clientAs(levelTwoUser, {}, { "status", ids.last() }).exitCode, 0);

    // A message Beta never gets: paused, resumed and deleted while Beta is away, so that
    // the deletion goes to Beta as a task once it is back.
    QVERIFY(beta.stop(StopTimeout));
    ids << sentId(alpha.clientAs(levelTwoUser, {}, sendLevelTwo));
    QVERIFY(!ids.last().isEmpty());
    for (const char* command : { "pause", "resume", "delete" })
        QCOMPARE(alpha.clientAs(levelTwoUser, {}, { QLatin1String(command), ids.last() }).exitCode, 0);
    const QDir tasks(alpha.path(QStringLiteral("data/2/tasks/toTransport")));
    QCOMPARE(tasks.entryList(QDir::Files).size(), 1);
    QVERIFY(beta.start());
    QVERIFY2(E2e::waitFor([&] { return tasks.entryList(QDir::Files).isEmpty(); }, Timeout), qPrintable(alpha.daemonLog()));

    // Notices of things the user made up: the relay knows none of them.
    const QString madeUp = QStringLiteral("ID-выдуманный-пользователем-уровня-2");
    const QString madeUpFolder = alpha.path(QStringLiteral("data/2/messages/output/99999999"));
    QProcess probe;
    probe.start(QStringLiteral("setpriv"),
                { QStringLiteral("--reuid=%1").arg(levelTwoUser), QStringLiteral("--regid=%1").arg(levelTwoUser),
                  QStringLiteral("--clear-groups"), QStringLiteral(TRANSPORT_CLIENT_PROBE), alpha.path(QStringLiteral("bin")),
                  QString::number(alpha.ipcPort()), "changed:" + madeUp, "deleted:" + madeUp, "deletable:" + madeUp,
                  "new:" + madeUpFolder });
    QVERIFY(probe.waitForStarted(Timeout));
    while (!probe.canReadLine() && probe.waitForReadyRead(Timeout)) {
    }
    QCOMPARE(probe.readLine().trimmed(), QByteArray("READY"));
    probe.closeWriteChannel();
    QVERIFY(probe.waitForFinished(Timeout));
    const QString unknown = QStringLiteral("Получен сигнал обновления информации о передаче сообщения с id %1, но такое сообщение "
                                           "не было найдено")
                                .arg(madeUp);
    const QString relayLog = QStringLiteral("ormixRelay_*.log");
    QVERIFY2(E2e::waitFor([&] { return textOf(alpha.path(QStringLiteral("data")), { relayLog }).contains(unknown); }, Timeout),
             qPrintable(alpha.daemonLog()));
    QVERIFY(alpha.stop(StopTimeout));
    QVERIFY(beta.stop(StopTimeout));
    QVERIFY(textOf(alpha.path(QStringLiteral("data/2/log")), { relayLog }).contains(unknown));

    const QStringList relayLogs { relayLog, QStringLiteral("workingProtocol_*.log") };
    const QStringList levelTwoTexts = ids + QStringList { madeUp, QStringLiteral("/data/2/") };
    for (CWorkstation* station : { &alpha, &beta }) {
        for (int level : { 0, 1 }) {
            const QString text = textOf(station->path(QStringLiteral("data/%1/log").arg(level)), relayLogs);
            for (const QString& levelTwoText : levelTwoTexts) {
                const int at = text.indexOf(levelTwoText);
                QVERIFY2(at < 0, qPrintable(QStringLiteral("%1, level %2: %3 in\n%4")
                                                .arg(station->name())
                                                .arg(level)
                                                .arg(levelTwoText, text.mid(qMax(0, at - 1500), 3000))));
            }
        }
        QVERIFY(textOf(station->path(QStringLiteral("data/2/log")), relayLogs).contains(ids.first()));
    }
    // Nor does the client, run as root, that wrote the first and asked for its status:
    // not even the traces of its work on the message's files and journal.
    const QStringList clientLogs { QStringLiteral("ormixClient_*.log") };
    const QRegularExpression messageWork(QStringLiteral("CMessage::|CTransmitInfo::|CMessageStatuses::|CJournalsManager::"));
    for (int level : { 0, 1 }) {
        const QString text = textOf(alpha.path(QStringLiteral("data/%1/log").arg(level)), clientLogs);
        QVERIFY2(!text.contains(ids.first()) && !text.contains(QStringLiteral("/data/2/")) && !text.contains(messageWork),
                 qPrintable(QStringLiteral("level %1:\n%2").arg(level).arg(text.right(3000))));
    }
    const QString levelTwo = textOf(alpha.path(QStringLiteral("data/2/log")), clientLogs);
    QVERIFY(levelTwo.contains(ids.first()) && levelTwo.contains(messageWork));
}

void tst_RelayTree::sweepOfPlantedEntries_data()
{
    QTest::addColumn<QString>("variant");
    for (const QString& variant : CTreeSweep::variants())
        QTest::newRow(qPrintable(variant)) << variant;
}

// Each file and folder of a tree a normal run populated is replaced in turn (the files at
// once, then the folders of each depth at once, where the variant replaces folders) by
// the variant, as a user of level 0 would; while a swap races, the relay then starts,
// receives a message from Beta, sends Beta the one waiting for it and deletes that
// automatically.
void tst_RelayTree::sweepOfPlantedEntries()
{
    QFETCH(QString, variant);
    QCOMPARE(m_sweep.makeCanary(), QString());
    const QStringList outside = CTreeSweep::snapshot(m_sweep.outside());
    QString error;
    CPopulatedTree* const populated = m_sweep.restoredTree(&error);
    QVERIFY2(populated, qPrintable(error));
    CPopulatedTree& tree = *populated;
    CWorkstation& alpha = tree.alpha();
    CWorkstation& beta = tree.beta();
    const QString level = alpha.path(QStringLiteral("data/0"));
    // -1: beside the waiting message's record, 0: every other file, n: the folders n levels down
    const QString waiting = QDir(level).filePath(tree.waitingForBeta());
    const QStringList beside { waiting + QStringLiteral("/beside"), waiting + QStringLiteral("/files/beside.txt") };
    QMap<int, QStringList> groups = CTreeSweep::groups(level, tree.entries());
    for (auto group = groups.begin(); group != groups.end();) {
        for (const QString& path : beside)
            group->removeOne(path);
        group = group->isEmpty() ? groups.erase(group) : std::next(group);
    }
    groups[-1] = beside;
    const QString attachment = beta.path(QStringLiteral("small.bin"));
    QVERIFY(E2e::writeFile(attachment, 2000));
    QVERIFY(beta.start());

    for (auto group = groups.cbegin(); group != groups.cend(); ++group) {
        if (group.key() > 0 && !CTreeSweep::replacesFolders(variant))
            continue;
        const QString name = group.key() < 0 ? QStringLiteral("beside a message deleted automatically")
            : group.key() == 0               ? QStringLiteral("files")
                                             : QStringLiteral("folders at depth %1").arg(group.key());
        QCOMPARE(tree.restore(), QString());
        QVERIFY(!beta.send({ QStringLiteral("Alpha") }, { attachment }).isEmpty());
        QVERIFY2(CPopulatedTree::runAsLevelZeroUser(m_sweep.plantingScript(variant, group.value())) == 0, qPrintable(name));
        {
            const auto racing = CTreeSweep::race(variant, group.value(), CPopulatedTree::LevelZeroUser, { CPopulatedTree::LevelZeroUser });
            QVERIFY2(alpha.start(StartTimeout), qPrintable(name + alpha.daemonLog()));
            // Where the message is whole, it is sent and deleted automatically.
            const bool deleted = E2e::waitFor([&] { return !QFileInfo::exists(waiting); }, group.key() < 0 ? Timeout : WorkTime);
            QVERIFY2(deleted || group.key() >= 0 || racing, qPrintable(name + alpha.daemonLog()));
            QVERIFY2(alpha.client({ "channels" }, Timeout).exitCode == 0, qPrintable(name + alpha.daemonLog()));
            QVERIFY2(alpha.stop(StopTimeout), qPrintable(name + alpha.daemonLog()));
        }
        const QString harmed = m_sweep.harm(outside, alpha.root());
        QVERIFY2(harmed.isEmpty(), qPrintable(name + QLatin1Char('\n') + harmed));
    }
}

void tst_RelayTree::sweepOfTheRelaysEntries_data()
{
    sweepOfPlantedEntries_data();
}

// In a tree laid out as an older release left it, the relay's account, which owns the
// settings and data folders, replaces by the variant in turn the settings files but
// those that give the ports and the key, the entries of data/, and those two files; the
// relay then starts, receives a message from Beta where it can still be reached, and
// stops, and root's `ormixClient setup`, the upgrade of such a tree, ends in time.
void tst_RelayTree::sweepOfTheRelaysEntries()
{
    QFETCH(QString, variant);
    QCOMPARE(m_sweep.makeCanary(), QString());
    const QStringList outside = CTreeSweep::snapshot(m_sweep.outside());
    QString error;
    CPopulatedTree* const tree = m_sweep.restoredTree(&error);
    QVERIFY2(tree, qPrintable(error));
    CWorkstation& alpha = tree->alpha();
    CWorkstation& beta = tree->beta();
    const QString attachment = beta.path(QStringLiteral("small.bin"));
    QVERIFY(E2e::writeFile(attachment, 2000));
    QVERIFY(beta.start());

    for (const CTreeSweep::Group& group : CTreeSweep::relaysGroups(alpha.root())) {
        const QString& name = group.name;
        QCOMPARE(tree->restore(), QString());
        QVERIFY(!beta.send({ QStringLiteral("Alpha") }, { attachment }).isEmpty());
        const int received = alpha.messageFolders("input").size();
        QCOMPARE(m_sweep.plantAsTheRelay(alpha.root(), variant, group.entries), QString());
        {
            const auto racing = CTreeSweep::race(variant, group.entries, CTreeLayout::RelayUser, CTreeLayout::relayGroups());
            const bool started = alpha.start(group.reach == CTreeSweep::Group::Unreachable ? WorkTime : StartTimeout);
            // Without its levels' folders it may end at once, never hang.
            const bool ended = group.reach == CTreeSweep::Group::LevelsGone && !alpha.isRunning();
            QVERIFY2(started || ended || group.reach == CTreeSweep::Group::Unreachable, qPrintable(name + alpha.daemonLog()));
            if (started && group.reach == CTreeSweep::Group::Served) {
                E2e::waitFor([&] { return alpha.messageFolders("input").size() > received; }, WorkTime);
                QVERIFY2(alpha.client({ "channels" }, Timeout).exitCode == 0, qPrintable(name + alpha.daemonLog()));
            }
            QVERIFY2(alpha.stop(StopTimeout), qPrintable(name + alpha.daemonLog()));
            const CWorkstation::ClientRun setup = alpha.client({ "setup" }, Timeout);
            QVERIFY2(setup.exitCode >= 0, qPrintable(QStringLiteral("%1: setup did not end\n%2%3").arg(name, setup.out, setup.err)));
        }
        const QString harmed = m_sweep.harm(outside, alpha.root());
        QVERIFY2(harmed.isEmpty(), qPrintable(name + QLatin1Char('\n') + harmed));
    }
}

QTEST_GUILESS_MAIN(tst_RelayTree)
#include "tst_relaytree.moc"
