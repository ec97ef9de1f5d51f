// Daemons that lose their power at each step of their work: killed at one call
// (strace), and every byte they wrote but did not flush taken away before they start
// again (CPowerLoss). Whatever the loss takes, every message arrives once and whole,
// the operator hears of each through a notice that loads, the sender learns of each
// delivery, through a relay too, and nothing a loss cut in two stays in a queue.
#include "cpowerloss.h"
#include "cworkstation.h"
#include "undersanitizer.h"

#include "cmessagestatuses.h"
#include "cormixmessage.h"
#include "ctask.h"
#include "ctasknewinputmessage.h"
#include "globalfiles.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const QVariantMap Fast{ { "Details/transportProtocolInterval", 1 },
                        { "Details/transportProtocolNewMessagesCheckInterval", 50 },
                        { "Details/transportProtocolNothingToSendTimeout", 50 } };

bool canLosePower()
{
    return !QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty() && !UnderAddressSanitizer;
}

// Both installed, each the other's only peer, with short ticks; empty, or what failed.
QString installPeers(CWorkstation& a, CWorkstation& b)
{
    for (CWorkstation* station : { &a, &b }) {
        const QString error = station->install();
        if (!error.isEmpty())
            return error;
    }
    const QString error = a.configure({ b.asPeer() }, Fast);
    return error.isEmpty() ? b.configure({ a.asPeer() }, Fast) : error;
}

// The entries of the station's messages/ of level 0 that a send or a removal left.
QStringList leftovers(const CWorkstation& station)
{
    const QDir messages(station.path(QStringLiteral("data/0/messages")));
    return messages.entryList({ QStringLiteral(".ormixClient-*"), QStringLiteral(".remove_*") },
                              QDir::AllEntries | QDir::Hidden | QDir::System);
}

// The task files of the station's folder that do not load.
QStringList unloadableTasks(const CWorkstation& station, const QString& folder)
{
    QStringList failures;
    for (const QString& path : station.taskFiles(folder)) {
        QString error;
        if (!CTask::load(path, &error))
            failures << path + ": " + error;
    }
    return failures;
}

} // namespace

class tst_PowerLoss : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void receiverLosesNothing_data();
    void receiverLosesNothing();
    void relayLosesNoStatus_data();
    void relayLosesNoStatus();
    void senderLosesNothing_data();
    void senderLosesNothing();
    void stagingOfACutSendGoes();

private:
    std::unique_ptr<CPowerLoss> m_power;
};

// Each test its own record, kept only by what it starts after watch().
void tst_PowerLoss::init()
{
    m_power.reset();
    m_power = std::make_unique<CPowerLoss>(QStringLiteral(POWER_LOSS_SHIM));
}

void tst_PowerLoss::receiverLosesNothing_data()
{
    QTest::addColumn<QString>("call");
    QTest::newRow("each flush of a file or a folder") << QStringLiteral("fsync");
    QTest::newRow("each flush of a journal commit") << QStringLiteral("fdatasync");
    QTest::newRow("each file named once whole") << QStringLiteral("linkat");
    QTest::newRow("each rename of a record or a folder") << QStringLiteral("renameat,renameat2");
}

// The receiver loses its power at its first such call after the offer of a small
// message, then at the second while it takes the next, and so on, until one is placed
// with no loss.
void tst_PowerLoss::receiverLosesNothing()
{
    QFETCH(QString, call);
    if (!canLosePower())
        QSKIP("needs strace, and a build without a sanitizer to preload into");
    QTemporaryDir files;
    CWorkstation a("Alpha");
    CWorkstation b("Beta");
    QCOMPARE(installPeers(a, b), QString());
    m_power->watch();
    QVERIFY(b.start() && a.start());

    const QString beta = Global::filteredName("Beta");
    QHash<QString, QString> sent; // id -> file
    QStringList cut;
    bool placedWhole = false;
    for (int when = 1; when <= 100 && !placedWhole; ++when) {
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
        // Asked once strace is gone: the call may come after the delivery (a journal commit).
        QVERIFY(E2e::untrace(tracer));
        placedWhole = !E2e::waitFor([&]() { return !b.isRunning(); }, 2000);
        if (placedWhole)
            break;
        b.kill();
        cut << m_power->cut(b.path("data"));
        QVERIFY2(b.start(), "Beta did not start again");
    }
    QVERIFY2(placedWhole, "a message was never placed without a loss");

    QVERIFY2(E2e::waitFor([&]() { return b.messageFolders("input").size() >= sent.size(); }, 120000), qPrintable(b.daemonLog()));
    QHash<QString, int> received;
    for (const QString& folder : b.messageFolders("input")) {
        COrmixMessage message;
        QCOMPARE(message.load(QDir(folder)), QString());
        CMessageStatuses statuses;
        QCOMPARE(statuses.load(QDir(folder)), QString());
        QVERIFY(sent.contains(message.messageId));
        QVERIFY2(++received[message.messageId] == 1, qPrintable(message.messageId + " received more than once"));
        const QString file = sent.value(message.messageId);
        QCOMPARE(E2e::sha256(folder + "/files/" + QFileInfo(file).fileName()), E2e::sha256(file));
    }
    QCOMPARE(received.size(), sent.size());
    const QString rows = QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT messageId) FROM inputMessages");
    E2e::waitFor([&]() { return b.journalRows(rows).value(0).value(1).toInt() >= sent.size(); }, 10000);
    QCOMPARE(b.journalRows(rows).value(0), (QVariantList{ sent.size(), sent.size() }));
    // A notice may come twice after a loss, but never not at all, nor as one that does not load.
    QCOMPARE(unloadableTasks(b, "toInterface"), QStringList());
    QSet<QString> noticed;
    for (const QString& path : b.taskFiles("toInterface")) {
        const std::unique_ptr<CTask> task = CTask::load(path, nullptr);
        if (task->type() == CTask::NewInputMessage)
            noticed.insert(static_cast<const CTaskNewInputMessage&>(*task).messageId);
    }
    for (const QString& id : sent.keys())
        QVERIFY2(noticed.contains(id), qPrintable(id + ": no notice for the operator"));
    qInfo("%s: %d losses, %d files cut", qPrintable(call), int(sent.size()) - 1, int(cut.size()));
}

void tst_PowerLoss::relayLosesNoStatus_data()
{
    QTest::addColumn<QString>("call");
    QTest::newRow("each flush of a file or a folder") << QStringLiteral("fsync");
    QTest::newRow("each file named once whole") << QStringLiteral("linkat");
    QTest::newRow("each removal of an entry") << QStringLiteral("unlinkat");
}

// Alpha sends to Beta through Relay, which loses its power at each such call while it
// takes the message in, hands it on and sends Beta's status back; until one goes
// through with no loss. Alpha learns of every delivery, Relay keeps no task that does
// not load and no transit folder.
void tst_PowerLoss::relayLosesNoStatus()
{
    QFETCH(QString, call);
    if (!canLosePower())
        QSKIP("needs strace, and a build without a sanitizer to preload into");
    QTemporaryDir files;
    CWorkstation a("Alpha");
    CWorkstation relay("Relay");
    CWorkstation b("Beta");
    QCOMPARE(a.install(), QString());
    QCOMPARE(relay.install(), QString());
    QCOMPARE(b.install(), QString());
    QCOMPARE(a.configure({ relay.asPeer(), { "Beta", 0, "Relay" } }, Fast), QString());
    QCOMPARE(relay.configure({ a.asPeer(), b.asPeer() }, Fast), QString());
    QCOMPARE(b.configure({ relay.asPeer(), { "Alpha", 0, "Relay" } }, Fast), QString());
    m_power->watch();
    QVERIFY(b.start() && relay.start() && a.start());

    const QString beta = Global::filteredName("Beta");
    auto deliveredTo = [&](const QString& id) {
        const QString folder = a.findMessage("output", id);
        return !folder.isEmpty() && E2e::statusHistory(folder, beta).contains(QStringLiteral("3"));
    };
    QStringList sent;
    bool servedWhole = false;
    for (int when = 1; when <= 60 && !servedWhole; ++when) {
        QProcess tracer;
        if (!E2e::killAtCall(tracer, relay.pid(), call, when))
            QSKIP("strace may not trace here");
        const QString file = files.filePath(QStringLiteral("r%1.bin").arg(when));
        QVERIFY(E2e::writeFile(file, 1024, quint32(when)));
        const QString id = a.send({ "Beta" }, { file });
        QVERIFY(!id.isEmpty());
        sent << id;
        QVERIFY2(E2e::waitFor([&]() { return !relay.isRunning() || deliveredTo(id); }, 60000), qPrintable(relay.daemonLog()));
        QVERIFY(E2e::untrace(tracer));
        servedWhole = !E2e::waitFor([&]() { return !relay.isRunning(); }, 2000);
        if (servedWhole)
            break;
        relay.kill();
        m_power->cut(relay.path("data"));
        QVERIFY2(relay.start(), "Relay did not start again");
    }
    QVERIFY2(servedWhole, "a message was never relayed without a loss");

    for (const QString& id : qAsConst(sent))
        QVERIFY2(E2e::waitFor([&]() { return deliveredTo(id); }, 60000), qPrintable(id + ": no delivery at Alpha\n" + relay.daemonLog()));
    QCOMPARE(unloadableTasks(relay, "toTransport"), QStringList());
    const QDir transit(relay.path(QStringLiteral("data/0/messages/transit")));
    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    QVERIFY2(E2e::waitFor([&]() { return transit.entryList(all).isEmpty(); }, 30000), qPrintable(transit.entryList(all).join(", ")));
    QCOMPARE(b.messageFolders("input").size(), sent.size());
    // What a loss cut short is finished: the start after that has nothing to say of it.
    QVERIFY(relay.stop());
    const QStringList lines{ QStringLiteral("удаление каталога"), QStringLiteral("Не удалось загрузить") };
    auto said = [&]() {
        const QString log = relay.logText();
        return log.count(lines.at(0)) + log.count(lines.at(1));
    };
    const int before = said();
    QVERIFY(relay.start());
    QVERIFY(relay.stop());
    QCOMPARE(said(), before);
    qInfo("%s: %d losses", qPrintable(call), int(sent.size()) - 1);
}

void tst_PowerLoss::senderLosesNothing_data()
{
    QTest::addColumn<QString>("call");
    QTest::newRow("each flush of a file or a folder") << QStringLiteral("fsync");
    QTest::newRow("each flush of a journal commit") << QStringLiteral("fdatasync");
    QTest::newRow("each rename of a record or a folder") << QStringLiteral("renameat,renameat2");
}

// ormixClient send loses its power at each such call, its relay stopped; the relay's
// start after each loss finds every output message whole or not there, and no staging
// folder. Then every message that reached "output/" is delivered.
void tst_PowerLoss::senderLosesNothing()
{
    QFETCH(QString, call);
    if (!canLosePower())
        QSKIP("needs strace, and a build without a sanitizer to preload into");
    QTemporaryDir files;
    CWorkstation a("Alpha");
    CWorkstation b("Beta");
    QCOMPARE(installPeers(a, b), QString());
    m_power->watch();

    bool sentWhole = false;
    int losses = 0;
    for (int when = 1; when <= 60 && !sentWhole; ++when) {
        const QString file = files.filePath(QStringLiteral("s%1.bin").arg(when));
        QVERIFY(E2e::writeFile(file, 1024, quint32(when)));
        QProcess client;
        client.start(QStringLiteral("strace"), { "-f", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                                 QStringLiteral("inject=%1:signal=KILL:when=%2").arg(call).arg(when),
                                                 a.path("bin/ormixClient"), "--root", a.root(), "send", "--to", "Beta", file });
        QVERIFY(client.waitForFinished(60000));
        // Killed, strace ends as its tracee did.
        sentWhole = client.exitStatus() == QProcess::NormalExit && (client.exitCode() == 0 || client.exitCode() == 2);
        if (sentWhole)
            break;
        ++losses;
        m_power->cut(a.path("data"));
        QVERIFY(a.start());
        QCOMPARE(leftovers(a), QStringList());
        for (const QString& folder : a.messageFolders("output")) {
            COrmixMessage message;
            QCOMPARE(message.load(QDir(folder)), QString());
            CMessageStatuses statuses;
            QCOMPARE(statuses.load(QDir(folder)), QString());
        }
        QVERIFY(a.stop());
    }
    QVERIFY2(sentWhole, "a send never ended without a loss");

    QVERIFY(b.start() && a.start());
    const QString beta = Global::filteredName("Beta");
    const QStringList output = a.messageFolders("output");
    QVERIFY(!output.isEmpty());
    for (const QString& folder : output)
        QVERIFY2(E2e::waitFor([&]() { return E2e::transmitState(folder, beta) == 1; }, 60000), qPrintable(folder));
    QVERIFY(E2e::waitFor([&]() { return b.messageFolders("input").size() == output.size(); }, 30000));
    qInfo("%s: %d losses, %d messages", qPrintable(call), losses, int(output.size()));
}

// A staging folder is removed by the relay only when no send holds its lock: at the
// start and at a folder scan, with one line in the level's log; one under way stays.
void tst_PowerLoss::stagingOfACutSendGoes()
{
    CWorkstation a("Alpha");
    CWorkstation b("Beta");
    QCOMPARE(a.install(), QString());
    QCOMPARE(a.configure({ b.asPeer() }, { { "Details/transportFolderScanInterval", 1000 } }), QString());
    const QDir messages(a.path(QStringLiteral("data/0/messages")));
    QVERIFY(messages.mkpath(".ormixClient-00000000000000c1/files"));
    QVERIFY(messages.mkpath(".ormixClient-00000000000000c2/files"));
    QFile copy(messages.filePath(".ormixClient-00000000000000c1/files/a.bin"));
    QVERIFY(copy.open(QIODevice::WriteOnly));
    copy.write("a send cut short");
    copy.close();
    // The second is under way: its lock is held.
    const int held = ::open(QFile::encodeName(messages.filePath(".ormixClient-00000000000000c2")).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_EX), 0);
    const QString line = QStringLiteral("прерванной отправки сообщения: ее не ведет ни одна программа");

    QVERIFY(a.start());
    QCOMPARE(leftovers(a), QStringList({ ".ormixClient-00000000000000c2" }));
    QCOMPARE(a.logText().count(line), 1);
    ::close(held);
    QVERIFY2(E2e::waitFor([&]() { return leftovers(a).isEmpty(); }, 30000), qPrintable(a.daemonLog()));
    QVERIFY(a.stop());
    QVERIFY(a.start());
    QVERIFY(a.stop());
    QCOMPARE(a.logText().count(line), 2);
}

QTEST_GUILESS_MAIN(tst_PowerLoss)

#include "tst_powerloss.moc"
