// What the connection manager hands to the transport protocols, the delivery
// bookkeeping, the operator's notices, and the routing of tasks received from peers.
#include "_ctransportipcproxy.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "ctestinstallation.h"
#include "managerfixture.h"

#include <QtTest>

using namespace ManagerFixture;
using Manager = CConnectionManager;

// Exercises the connection manager against a test installation, mostly with data put on disk
// first. Cases write messages, task files or transmit records into the installation's folders,
// then restart the manager through start so that init loads them. They then check what the queues
// hand each abonent, which files remain and what gets logged. init builds a default set of
// abonents: hq, post and field (the last two reached through hq), and north. Every call to
// dataTransmitted is made while the owner's mutex is held through CDaemonLocker. The last cases
// feed raw task bytes to the task router and check relaying, the hop limit, refusal of tasks from
// the wrong peer and repeated statuses.
class tst_ManagerHandOver : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void dataForAbonentSkipsWhatMayNotGo();
    void abortForMoreUrgentMessage();
    void oneConnectionPerAbonentAndChannelType();
    void filteredReceiversOfOneAbonent();
    void deletionTaskFileFollowsDeliveries();
    void deletionTaskBehindTransitCompletes();
    void transitMessageLeavesAfterLastReceiver();
    void transmitInfoChangedMovesVolume();
    void messageDeletedLetsHoldersGo();
    void statusTaskRelayedHopByHop();
    void hopLimit_data();
    void hopLimit();
    void forgedTasksRefused_data();
    void forgedTasksRefused();
    void statusAlreadyThere_data();
    void statusAlreadyThere();

private:
    void start(CTestInstallation& installation, const QString& own, const QList<AbonentSpec>& abonents);
    // Writes the plan as an output message of level 0 under the given folder name and returns its
    // path; callers treat an empty path as a failed write.
    QString output(const QString& folder, const MessagePlan& plan)
    {
        return writeMessage(Global::outputMessagesDir(0), folder, plan);
    }
    // An output message to r whose status history holds the given statuses.
    QString outputWithStatuses(const QList<QPair<int, QString>>& statuses);
    // Each row comes back as "status comment" trimmed, so a row with no comment reads as the bare
    // number, e.g. "3".
    QStringList statusesOf(const QString& path, const QString& receiver);
    void deliverDeletionTask(const QString& path, const QStringList& order, const QList<QStringList>& left);

    // Members are destroyed in reverse order, so implicit teardown also ends the manager first,
    // then its owner, then the installation; the manager was given a raw pointer to the owner.
    std::unique_ptr<CTestInstallation> m_installation;
    std::unique_ptr<CManagerOwnerStandIn> m_owner;
    std::unique_ptr<Manager> m_manager;
};

void tst_ManagerHandOver::init()
{
    // A fresh installation for every case, so no files carry over between cases.
    m_installation = std::make_unique<CTestInstallation>();
    start(*m_installation, "own", { AbonentSpec("hq"), AbonentSpec("post", "hq"), AbonentSpec("field", "hq"), AbonentSpec("north") });
}

void tst_ManagerHandOver::cleanup()
{
    // The manager goes before its owner because it was constructed with the owner's raw pointer.
    m_manager.reset();
    m_owner.reset();
    m_installation.reset();
}

void tst_ManagerHandOver::start(CTestInstallation& installation, const QString& own, const QList<AbonentSpec>& abonents)
{
    // The previous manager is gone before another installation is activated, so no running manager
    // sees its files swapped under it.
    m_manager.reset();
    installation.activate();
    // Shared settings are dropped so the new manager reads the activated installation's settings,
    // such as the hop limit that hopLimit writes before calling start.
    CSettings::resetShared();
    // Replacing the owner destroys the old one only after its manager was reset on the line above.
    m_owner = std::make_unique<CManagerOwnerStandIn>();
    m_manager = std::make_unique<Manager>(m_owner.get());
    watchAutoDeletion(*m_manager, *m_owner);
    // Abonents must be on disk before init; QVERIFY returns from start on failure, leaving the
    // manager uninitialised.
    QVERIFY(writeAbonents(own, abonents));
    // init is what picks up the messages and task files the cases wrote before calling start.
    m_manager->init();
}

QString tst_ManagerHandOver::outputWithStatuses(const QList<QPair<int, QString>>& rows)
{
    // Always message m1 to the single receiver r, in folder 00000001.
    const QString path = output("00000001", MessagePlan("m1", { "r" }));
    CMessageStatuses statuses;
    statuses.messageId = "m1";
    CMessageStatusModel* model = statuses.insertModel("r");
    // Each pair becomes one row stamped with the current time; the int is cast straight to the
    // status enum.
    for (const auto& row : rows)
        model->addStatus(QDateTime::currentDateTime(), CMessageStatusModel::Status(row.first), row.second);
    // save returns error text; an empty path tells the caller the status history could not be
    // written.
    if (!statuses.save(QDir(path)).isEmpty())
        return QString();
    return path;
}

QStringList tst_ManagerHandOver::statusesOf(const QString& path, const QString& receiver)
{
    CMessageStatuses statuses;
    // The load result is ignored: an unreadable file or a receiver with no model simply yields an
    // empty list.
    statuses.load(QDir(path));
    QStringList rows;
    if (const CMessageStatusModel* model = statuses.model(receiver)) {
        for (int row = 0; row < model->rowCount(); ++row)
            rows.append(QStringLiteral("%1 %2").arg(model->item(row)->status).arg(model->item(row)->comment).trimmed());
    }
    return rows;
}

void tst_ManagerHandOver::dataForAbonentSkipsWhatMayNotGo()
{
    MessagePlan paused("paused", { "hq" });
    paused.paused = true;
    QVERIFY(!output("00000001", paused).isEmpty());
    QVERIFY(!output("00000002", MessagePlan("m1", { "hq", "north" })).isEmpty());
    QVERIFY(receivedAtLevelZero("x"));
    QVERIFY(CTask::fromByteArray(statusTask("x", "far", "hq", 3), nullptr)->save(Global::tasksToTransportDir(0).absoluteFilePath("1.task"), false).isEmpty());
    // Restarting with only hq and north makes init load the paused message, m1 and the status task
    // file together.
    start(*m_installation, "own", { AbonentSpec("hq"), AbonentSpec("north") });

    const Manager::TransmitDataPtr task = m_manager->queues()->dataForAbonent("hq", {});
    // The task is handed out before message m1 although both wait for hq.
    QVERIFY(task && task->dataType == Manager::TransmitData::Task);
    const QString taskFile = task.staticCast<Manager::TransmitTask>()->taskFilePath;
    {
        CDaemonLocker lock(m_owner->mutex());
        // Reporting the task as transmitted deletes its file and drops it from the task count.
        m_manager->queues()->dataTransmitted("hq", task);
    }
    QVERIFY(!QFile::exists(taskFile));
    QCOMPARE(m_manager->queues()->taskCount(), 0);

    const Manager::TransmitDataPtr message = m_manager->queues()->dataForAbonent("hq", {});
    QVERIFY(message);
    QCOMPARE(message.staticCast<Manager::TransmitMessage>()->message.messageId, QStringLiteral("m1"));
    // The second argument excludes m1; with the paused message withheld as well, hq has nothing
    // left.
    QVERIFY(m_manager->queues()->dataForAbonent("hq", { "m1" }).isNull());
    // An abonent unknown to the manager gets a null unit rather than an error.
    QVERIFY(m_manager->queues()->dataForAbonent("nobody", {}).isNull());

    // Marked deleted: never handed out again, by any abonent's queue.
    message.staticCast<Manager::TransmitMessage>()->deleted = true;
    QVERIFY(m_manager->queues()->dataForAbonent("hq", {}).isNull());
    QVERIFY(m_manager->queues()->dataForAbonent("north", {}).isNull());
}

void tst_ManagerHandOver::abortForMoreUrgentMessage()
{
    QVERIFY(!output("00000001", MessagePlan("normal", { "hq" })).isEmpty());
    start(*m_installation, "own", { AbonentSpec("hq") });
    const auto current = messageById(*m_owner, *m_manager, "normal");
    // A single message of normal priority gives no reason to abort its own transfer.
    QVERIFY(!m_manager->queues()->needAbortDataTransmittion("hq", current, {}));

    QVERIFY(receivedAtLevelZero("x"));
    QVERIFY(CTask::fromByteArray(statusTask("x", "far", "hq", 3), nullptr)->save(Global::tasksToTransportDir(0).absoluteFilePath("1.task"), false).isEmpty());
    // newTask registers a task file while the manager is already running; a pending task alone
    // does not justify an abort.
    m_manager->queues()->loader()->newTask(Global::tasksToTransportDir(0).absoluteFilePath("1.task"));
    QVERIFY(!m_manager->queues()->needAbortDataTransmittion("hq", current, {}));

    MessagePlan high("high", { "hq" });
    high.priority = CMessage::PriorityHigh;
    // A high-priority message loaded at run time makes the normal transfer to hq abortable.
    m_manager->queues()->loader()->loadNewMessage(MessageDirOutput, output("00000002", high));
    QVERIFY(m_manager->queues()->needAbortDataTransmittion("hq", current, {}));
    // When the current transfer is already the high one, nothing more urgent is waiting.
    QVERIFY(!m_manager->queues()->needAbortDataTransmittion("hq", messageById(*m_owner, *m_manager, "high"), {}));
}

void tst_ManagerHandOver::oneConnectionPerAbonentAndChannelType()
{
    // The integer keys serve as distinct protocol pointer values; each connection gets its own
    // replaced flag, shared with the copy that is registered.
    auto connection = [](quintptr key, int type, bool placedHere) {
        return Manager::UniqueConnection{ "hq", type, reinterpret_cast<CTransportProtocol*>(key), placedHere,
                                          Manager::ReplacedFlag::create(false) };
    };
    const Manager::UniqueConnection first = connection(0x10, 1, false);
    QVERIFY(m_manager->registers()->addUniqueConnection(first));
    // A second channel type to the same abonent is registered alongside the first.
    QVERIFY(m_manager->registers()->addUniqueConnection(connection(0x20, 2, true)));
    // "hq" sorts before "own": of two crossing calls, the one hq placed stays.
    QVERIFY(!m_manager->registers()->addUniqueConnection(connection(0x30, 1, true)));
    QVERIFY(!*first.replaced);
    // hq calls again: the newer call takes the name from the first.
    const Manager::UniqueConnection again = connection(0x40, 1, false);
    QVERIFY(m_manager->registers()->addUniqueConnection(again));
    QVERIFY(*first.replaced);
    // The first one's end leaves the newer registered.
    m_manager->registers()->removeUniqueConnection(first.protocol);
    // The newer call from hq still holds abonent hq on channel type 1, so the call placed here is
    // refused.
    QVERIFY(!m_manager->registers()->addUniqueConnection(connection(0x50, 1, true)));
    m_manager->registers()->removeUniqueConnection(again.protocol);
    // Only after both earlier connections are removed is the slot free again.
    QVERIFY(m_manager->registers()->addUniqueConnection(connection(0x50, 1, true)));

    // A message id can be registered as being received only once until it is removed.
    QVERIFY(m_manager->registers()->addReceivingMessage("m1"));
    QVERIFY(!m_manager->registers()->addReceivingMessage("m1"));
    m_manager->registers()->removeReceivingMessage("m1");
    QVERIFY(m_manager->registers()->addReceivingMessage("m1"));
}

void tst_ManagerHandOver::filteredReceiversOfOneAbonent()
{
    const QString path = output("00000001", MessagePlan("m1", { "hq", "post", "field", "north" }));
    CTransmitInfo info;
    QCOMPARE(info.load(QDir(path)), QString());
    // Marking field as transmitted on disk before the restart is what removes it from hq's list
    // below.
    info.info("field")->state = CTransmitInfo::Info::Transmitted;
    QCOMPARE(info.save(QDir(path)), QString());
    start(*m_installation, "own", { AbonentSpec("hq"), AbonentSpec("post", "hq"), AbonentSpec("field", "hq"), AbonentSpec("north") });
    const auto message = messageById(*m_owner, *m_manager, "m1");
    // hq serves itself and post, which is reached through it; field is dropped because it is
    // already transmitted.
    QCOMPARE(m_manager->queues()->filteredReceivers("hq", message.data()), QStringList({ "hq", "post" }));
    QCOMPARE(m_manager->queues()->filteredReceivers("north", message.data()), QStringList { "north" });
    // post is reached through hq, so it is never given receivers of its own.
    QCOMPARE(m_manager->queues()->filteredReceivers("post", message.data()), QStringList());
}

// Delivers the deletion task in path to the abonents in order; after each delivery but
// the last, the file holds the receivers left; after the last it is gone.
void tst_ManagerHandOver::deliverDeletionTask(const QString& path, const QStringList& order, const QList<QStringList>& left)
{
    for (int i = 0; i < order.size(); ++i) {
        const auto unit = m_manager->queues()->dataForAbonent(order.at(i), {});
        QVERIFY(unit);
        CDaemonLocker lock(m_owner->mutex());
        m_manager->queues()->dataTransmitted(order.at(i), unit);
        // left has one entry fewer than order, because the last delivery deletes the file instead
        // of rewriting it.
        if (i < left.size()) {
            const auto saved = CTask::load(path, nullptr);
            QVERIFY(saved);
            QCOMPARE(static_cast<CTaskOutputMessageDeleted&>(*saved).receivers, left.at(i));
        }
    }
    QVERIFY(!QFile::exists(path));
    QCOMPARE(m_manager->queues()->taskCount(), 0);
}

void tst_ManagerHandOver::deletionTaskFileFollowsDeliveries()
{
    const QString path = Global::tasksToTransportDir(0).absoluteFilePath("00000001.task");
    QVERIFY(receivedAtLevelZero("m1"));
    // The receiver "North" differs in case from abonent north, yet the delivery to north removes
    // it (see left below).
    QVERIFY(CTask::fromByteArray(deletionTask("m1", { "hq", "North", "post" }), nullptr)->save(path, false).isEmpty());
    start(*m_installation, "own", { AbonentSpec("hq"), AbonentSpec("post"), AbonentSpec("north") });
    // Trace: after north the file keeps hq and post, after hq only post, and the delivery to post
    // deletes it.
    deliverDeletionTask(path, { "north", "hq", "post" }, { { "hq", "post" }, { "post" } });
}

// "post" and "field" are reached through "hq": each delivery to "hq" serves one of them.
void tst_ManagerHandOver::deletionTaskBehindTransitCompletes()
{
    const QString path = Global::tasksToTransportDir(0).absoluteFilePath("00000001.task");
    QVERIFY(receivedAtLevelZero("m1"));
    QVERIFY(CTask::fromByteArray(deletionTask("m1", { "post", "North", "field" }), nullptr)->save(path, false).isEmpty());
    start(*m_installation, "own", { AbonentSpec("hq"), AbonentSpec("post", "hq"), AbonentSpec("field", "hq"), AbonentSpec("north") });
    // Trace: the first hq delivery serves post, leaving North and field; north removes North; the
    // second hq delivery serves field and deletes the file.
    deliverDeletionTask(path, { "hq", "north", "hq" }, { { "North", "field" }, { "field" } });
}

void tst_ManagerHandOver::transitMessageLeavesAfterLastReceiver()
{
    const QString path = writeMessage(Global::transitMessagesDir(0), "00000001", MessagePlan("m1", { "hq", "north" }));
    start(*m_installation, "own", { AbonentSpec("hq"), AbonentSpec("north") });
    const auto message = messageById(*m_owner, *m_manager, "m1");
    for (const QString& receiver : QStringList { "hq", "north" }) {
        CDaemonLocker lock(m_owner->mutex());
        // The receiver's state must be Transmitted before dataTransmitted for the message to count
        // as done for it.
        message->transmitInfo.info(receiver)->state = CTransmitInfo::Info::Transmitted;
        m_manager->queues()->dataTransmitted(receiver, message);
        // The transit folder survives the delivery to hq and is gone after north, the last
        // receiver.
        QCOMPARE(QDir(path).exists(), receiver == QLatin1String("hq"));
    }
    QVERIFY(messageById(*m_owner, *m_manager, "m1").isNull());
    // Once the message has left, neither abonent's queued volume counts it.
    QCOMPARE(m_manager->queues()->abonent("hq")->dataSize, 0);
    QCOMPARE(m_manager->queues()->abonent("north")->dataSize, 0);
}

void tst_ManagerHandOver::transmitInfoChangedMovesVolume()
{
    const QString path = output("00000001", MessagePlan("m1", { "hq" }));
    start(*m_installation, "own", { AbonentSpec("hq") });
    const qint64 size = messageById(*m_owner, *m_manager, "m1")->size;
    QCOMPARE(m_manager->queues()->abonent("hq")->dataSize, size);
    // Spies on updateMessage, which is expected only when the manager itself rewrites the record.
    QSignalSpy updates(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::updateMessage);

    CTransmitInfo info;
    QCOMPARE(info.load(QDir(path)), QString());
    info.paused = true;
    QCOMPARE(info.save(QDir(path)), QString());
    m_manager->queues()->transmitInfoChanged("m1");
    QCOMPARE(m_manager->queues()->abonent("hq")->dataSize, 0);
    // A paused message stays in hq's queue, listed with the "paused:" prefix, but its size leaves
    // dataSize.
    QCOMPARE(queueOf(m_manager->queues()->abonent("hq")), QStringList { "paused:m1" });

    info.paused = false;
    QCOMPARE(info.save(QDir(path)), QString());
    m_manager->queues()->transmitInfoChanged("m1");
    QCOMPARE(m_manager->queues()->abonent("hq")->dataSize, size);
    QCOMPARE(queueOf(m_manager->queues()->abonent("hq")), QStringList { "m1" });
    // Neither pausing nor resuming through the record told the operator's program anything.
    QCOMPARE(updates.size(), 0);

    // A record of another message pauses this one and tells the operator's program.
    info.messageId = "other";
    QCOMPARE(info.save(QDir(path)), QString());
    m_manager->queues()->transmitInfoChanged("m1");
    QCOMPARE(m_manager->queues()->abonent("hq")->dataSize, 0);
    QCOMPARE(updates.size(), 1);
    // The record on disk was rewritten with paused set and can be read back.
    QVERIFY(info.load(QDir(path)).isEmpty() && info.paused);

    // A record that cannot be read leaves the one in memory alone.
    QVERIFY(QFile::remove(QDir(path).filePath(TransmitInfoFileName)));
    m_manager->queues()->transmitInfoChanged("m1");
    // After the file is removed, the in-memory record still holds its one receiver entry.
    QCOMPARE(messageById(*m_owner, *m_manager, "m1")->transmitInfo.infos().size(), 1);
}

void tst_ManagerHandOver::messageDeletedLetsHoldersGo()
{
    QVERIFY(!output("00000001", MessagePlan("m1", { "hq", "north" })).isEmpty());
    QVERIFY(!writeMessage(Global::incompleteMessagesDir(0), "00000002", MessagePlan("in", { "own" })).isEmpty());
    start(*m_installation, "own", { AbonentSpec("hq"), AbonentSpec("north") });
    const auto sent = messageById(*m_owner, *m_manager, "m1");
    const auto received = messageById(*m_owner, *m_manager, "in");
    // Registers "in" as being received, which messageDeleted is expected to release.
    QVERIFY(m_manager->registers()->addReceivingMessage("in"));

    m_manager->queues()->messageDeleted(MessageDirOutput, "m1");
    m_manager->queues()->messageDeleted(MessageDirIncomplete, "in");
    // Both the output message and the incomplete incoming one are flagged deleted on the shared
    // objects held here.
    QVERIFY(sent->deleted && received->deleted);
    QVERIFY(queueOf(m_manager->queues()->abonent("hq")).isEmpty() && queueOf(m_manager->queues()->abonent("north")).isEmpty());
    QCOMPARE(m_manager->queues()->abonent("hq")->dataSize, 0);
    // Deleted messages can no longer be looked up by id.
    QVERIFY(messageById(*m_owner, *m_manager, "m1").isNull() && messageById(*m_owner, *m_manager, "in").isNull());

    // Message m1 was never an input message, so this deletion only produces a log notice naming
    // the id.
    m_manager->queues()->messageDeleted(MessageDirInput, "m1");
    QVERIFY(m_installation->logText().contains("Получено уведомление об удалении несуществующего входящего сообщения с id 'm1'"));
}

// r's status for s's message travels r -> t -> s: t files and queues it one hop further,
// s stores it, journals it and hands it to its operator's program.
void tst_ManagerHandOver::statusTaskRelayedHopByHop()
{
    // t carries the message from s to r at the task's level.
    MessagePlan carried("m1", { "r" });
    carried.sender = "s";
    QVERIFY(!writeMessage(Global::transitMessagesDir(0), "00000001", carried).isEmpty());
    // Runs as transit node t, with s and r both direct abonents.
    start(*m_installation, "t", { AbonentSpec("s"), AbonentSpec("r") });
    m_manager->taskRouter()->taskReceived("r", statusTask("m1", "r", "s", CMessageStatusModel::Delivered));
    const auto unit = m_manager->queues()->dataForAbonent("s", {});
    QVERIFY(unit && unit->dataType == Manager::TransmitData::Task);
    const auto relayed = unit.staticCast<Manager::TransmitTask>();
    // Relaying adds one hop to the task received from r.
    QCOMPARE(int(relayed->task->hops), 1);
    QVERIFY(relayed->taskFilePath.startsWith(Global::tasksToTransportDir(0).absolutePath()));
    // The relayed bytes are kept to play the part of what s receives from t.
    const QByteArray bytes = relayed->task->toByteArray();
    {
        CDaemonLocker lock(m_owner->mutex());
        m_manager->queues()->dataTransmitted("s", unit);
    }
    // Once transmitted to s, the relayed task file is removed from the transport folder.
    QVERIFY(taskFiles(Global::tasksToTransportDir(0)).isEmpty());

    // A second installation plays s; start activates it, so the message written next lands in s's
    // folders.
    CTestInstallation sender;
    start(sender, "s", { AbonentSpec("t"), AbonentSpec("r", "t") });
    const QString path = outputWithStatuses({ { CMessageStatusModel::Created, QString() } });
    QVERIFY(!path.isEmpty());
    // Loaded at run time because the message was written after the manager started.
    m_manager->queues()->loader()->loadNewMessage(MessageDirOutput, path);
    QSignalSpy newTasks(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::newTask);
    m_manager->taskRouter()->taskReceived("t", bytes);
    // The Created row is followed by the Delivered status carried from r.
    QCOMPARE(statusesOf(path, "r"), QStringList({ "1", "3" }));
    QCOMPARE(m_owner->autoDeleteChecks, QStringList { "m1" });
    // The status is also filed as a task for the interface, and the operator's program is
    // signalled once.
    QCOMPARE(taskFiles(Global::tasksToInterfaceDir(0)).size(), 1);
    QCOMPARE(newTasks.size(), 1);
    // The manager must end while sender, a local installation, still exists.
    m_manager.reset();
}

void tst_ManagerHandOver::hopLimit_data()
{
    QTest::addColumn<int>("maxHops");
    QTest::addColumn<int>("hops");
    QTest::addColumn<bool>("relayed");
    // A task is relayed only while its hop count is below the limit: 19 of 20 goes on with 20
    // hops, 20 of 20 is dropped.
    QTest::newRow("19 of 20") << 20 << 19 << true;
    QTest::newRow("20 of 20") << 20 << 20 << false;
    QTest::newRow("254 of 255") << 255 << 254 << true;
    QTest::newRow("255 of 255") << 255 << 255 << false;
}

void tst_ManagerHandOver::hopLimit()
{
    QFETCH(int, maxHops);
    QFETCH(int, hops);
    QFETCH(bool, relayed);
    // Written before start so the fresh manager reads the new limit.
    m_installation->writeSetting("Details/transportTaskMaxHops", maxHops);
    start(*m_installation, "t", { AbonentSpec("s"), AbonentSpec("r") });
    m_manager->taskRouter()->taskReceived("r", statusTask("m1", "r", "s", CMessageStatusModel::Delivered, hops));
    const QStringList files = taskFiles(Global::tasksToTransportDir(0));
    QCOMPARE(files.size(), relayed ? 1 : 0);
    if (relayed) {
        const auto saved = CTask::load(Global::tasksToTransportDir(0).absoluteFilePath(files.first()), nullptr);
        // The saved copy carries one more hop than the received task.
        QCOMPARE(int(saved->hops), hops + 1);
    } else {
        // The log names the count after the increment, e.g. 21 when 20 hops arrive with a limit of
        // 20.
        QVERIFY(m_installation->logText().contains(
            QStringLiteral("Задача прошла слишком много транзитных узлов (%1) и будет удалена.").arg(hops + 1)));
        // The refusal also reaches the work log exactly once.
        QCOMPARE(m_owner->workLog.filter("слишком много транзитных узлов").size(), 1);
    }
}

void tst_ManagerHandOver::forgedTasksRefused_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QByteArray>("task");
    QTest::addColumn<bool>("acted");
    // A status from r about own's message m1, the one outputWithStatuses writes.
    const QByteArray status = statusTask("m1", "r", "own", CMessageStatusModel::Delivered);
    QTest::newRow("status from its receiver") << "r" << status << true;
    // hq is r's transit node, so it may pass on r's status.
    QTest::newRow("status from the receiver's transit node") << "hq" << status << true;
    QTest::newRow("status from another abonent") << "north" << status << false;
    QTest::newRow("status of a level not served") << "r" << statusTask("m1", "r", "own", 3, 0, 2) << false;
    QTest::newRow("status of another level than the message") << "r" << statusTask("m1", "r", "own", 3, 0, 1) << false;
    // north is neither r nor r's transit node, so it may not relay r's status to far.
    QTest::newRow("relayed status from another abonent") << "north" << statusTask("x", "r", "far", 3) << false;
    // Message "in" is written below with north as its sender, so only north may order its
    // deletion.
    QTest::newRow("deletion from the sender") << "north" << deletionTask("in", { "own" }) << true;
    QTest::newRow("deletion from another abonent") << "hq" << deletionTask("in", { "own" }) << false;
}

void tst_ManagerHandOver::forgedTasksRefused()
{
    QFETCH(QString, peer);
    QFETCH(QByteArray, task);
    QFETCH(bool, acted);
    const QString sent = outputWithStatuses({ { CMessageStatusModel::Created, QString() } });
    MessagePlan incoming("in", { "own" });
    incoming.sender = "north";
    // Incomplete incoming message "in" from north; its folder disappears when a deletion is
    // accepted.
    const QString received = writeMessage(Global::incompleteMessagesDir(0), "00000002", incoming);
    // r is reached through hq, which is why hq counts as r's transit node.
    start(*m_installation, "own", { AbonentSpec("hq"), AbonentSpec("r", "hq"), AbonentSpec("north"), AbonentSpec("far") });
    // A level served has its folder, where the refusal of a task of no level served is logged.
    m_owner->levels = 2;
    QVERIFY(Global::makePath(Global::levelDataDir(1)));
    m_manager->taskRouter()->taskReceived(peer, task);

    const bool deletion = CTask::fromByteArray(task, nullptr)->type() == CTask::OutputMessageDeleted;
    if (deletion) {
        // An accepted deletion removes the incoming message's folder.
        QCOMPARE(QDir(received).exists(), !acted);
    } else {
        // An accepted status adds one row to the single Created row.
        QCOMPARE(statusesOf(sent, "r").size(), acted ? 2 : 1);
        QVERIFY(taskFiles(Global::tasksToTransportDir(0)).isEmpty());
        // No accepted or refused status addressed to own is relayed at any level.
        QVERIFY(taskFiles(Global::tasksToTransportDir(1)).isEmpty());
        QCOMPARE(taskFiles(Global::tasksToInterfaceDir(0)).size(), acted ? 1 : 0);
    }
    // Each refusal is logged under the peer's name, and only refusals are.
    QCOMPARE(m_installation->logText().contains(QStringLiteral("Задача от абонента '%1' отклонена").arg(peer)), !acted);
}

void tst_ManagerHandOver::statusAlreadyThere_data()
{
    QTest::addColumn<int>("existing");
    QTest::addColumn<QString>("existingComment");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("receiver"); // who reached it; status 2 keeps it as comment
    QTest::addColumn<bool>("saved");
    // An identical repeat of the existing status is not stored again.
    QTest::newRow("same status") << 3 << "" << 3 << "r" << false;
    QTest::newRow("new status") << 3 << "" << 4 << "r" << true;
    // For status 2 the comment holds who reached the message, so the same node counts as a repeat
    // and a different node does not.
    QTest::newRow("status 2, same transit node") << 2 << "r" << 2 << "r" << false;
    QTest::newRow("status 2, another transit node") << 2 << "q" << 2 << "r" << true;
    // After an existing status 7 or 8, a further status is not stored even when it differs.
    QTest::newRow("after status 7") << 7 << "" << 9 << "r" << false;
    QTest::newRow("after status 8") << 8 << "" << 3 << "r" << false;
}

void tst_ManagerHandOver::statusAlreadyThere()
{
    QFETCH(int, existing);
    QFETCH(QString, existingComment);
    QFETCH(int, status);
    QFETCH(QString, receiver);
    QFETCH(bool, saved);
    const QString path = outputWithStatuses({ { existing, existingComment } });
    start(*m_installation, "own", { AbonentSpec("r") });
    // The reaching node is passed as the comment only for status 2, matching how the existing row
    // was written.
    m_manager->taskRouter()->taskReceived("r", statusTask("m1", receiver, "own", status, 0, 0, status == 2 ? receiver : QString()));
    QCOMPARE(statusesOf(path, "r").size(), saved ? 2 : 1);
    // Only a status that was saved may lead to automatic deletion, and only it is relayed.
    QCOMPARE(m_owner->autoDeleteChecks.size(), saved ? 1 : 0);
    QCOMPARE(taskFiles(Global::tasksToInterfaceDir(0)).size(), saved ? 1 : 0);
}

// Runs the cases with a core application and no GUI.
QTEST_GUILESS_MAIN(tst_ManagerHandOver)
#include "tst_managerhandover.moc"
