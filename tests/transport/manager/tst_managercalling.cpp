// Priorities, queue and abonent order, the call tick's channel choice and retry delays,
// and the abonent's state through connected, notConnected and disconnected.
#include "_ctransportipcproxy.h"
#include "ctestinstallation.h"
#include "managerfixture.h"

#include <QtTest>

using namespace ManagerFixture;
using Manager = CConnectionManager;

namespace {
// Used as the attachment size that marks a message as big: 2 * 1024 * 1024 = 2097152 bytes. In
// queueOrder such a message sorts behind smaller normal-priority ones even at high priority, and
// in abonentPriority it lowers the rank from 8 to 7.
const qint64 Big = 2 * 1024 * 1024;
// Channel type numbers as the fake host records them in call strings of the form
// "abonent/type/address". So a modem call to hq reads "hq/2/com" and an IP call reads "hq/1/ip".
const int Modem = 2;
const int Ip = 1;
}

// Drives the connection manager's scheduler against a fake channels host. Each test writes
// messages, tasks and abonents to disk first, then starts the manager so that init loads them,
// then calls ticks and connection events directly.
class tst_ManagerCalling : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void abonentPriority_data();
    void abonentPriority();
    void queueOrder();
    void abonentOrder();
    void channelChoice_data();
    void channelChoice();
    void availabilityCall_data();
    void availabilityCall();
    void connectionStates();
    void preferredChannelKept_data();
    void preferredChannelKept();
    void delayAfterAConnectionEnds_data();
    void delayAfterAConnectionEnds();
    void secondConnectionEndingLeavesTheChannelConnected();
    void workResumesWithinACallIntervalAfterAHostilePeriod_data();
    void workResumesWithinACallIntervalAfterAHostilePeriod();
    void recomputationWaitsForRoundEnd();
    void statesSavedOnlyWhenChanged();

private:
    // Writes the abonent list under "own" before init runs, because init reads it. Messages and
    // tasks a test needs must also be on disk before this call, or the test must load them later
    // through the loader.
    void start(const QList<AbonentSpec>& abonents = { AbonentSpec("hq") });
    // Fails the test if the message folder could not be written. The pause keeps creation times
    // apart, which queueOrder relies on to put "normal1" before "normal2".
    void writeOutput(const QString& folder, const MessagePlan& plan)
    {
        QVERIFY(!writeMessage(Global::outputMessagesDir(0), folder, plan).isEmpty());
        QThread::msleep(3); // creation times differ
    }
    // Runs the scheduler's priority recalculation with the owner's mutex held through
    // CDaemonLocker, the same lock the manager's own calls take in these tests.
    void recompute()
    {
        CDaemonLocker lock(m_owner->mutex());
        m_manager->scheduler()->calcAbonentsPriority();
    }
    // The scheduler lives in this thread, so invokeMethod's automatic connection runs connectTick
    // synchronously. Its effects are visible on the next line.
    void tick() { QMetaObject::invokeMethod(m_manager->scheduler(), "connectTick"); }
    // The result is only valid after start(), since the abonent exists only once init has loaded
    // the list.
    Manager::Abonent* hq() const { return m_manager->queues()->abonent("hq"); }
    // Moves hq's recorded times back, as if seconds had passed.
    void age(int seconds)
    {
        // Only valid times are shifted back. A never-set time stays invalid, so "never called" is
        // not turned into "called long ago". Only the first channel's times are aged.
        for (QDateTime* time : { &hq()->lastQuery, &hq()->lastAnswer, &hq()->channels[0].lastCall, &hq()->channels[0].lastAnswer }) {
            if (time->isValid())
                *time = time->addSecs(-seconds);
        }
    }

    std::unique_ptr<CTestInstallation> m_installation;
    std::unique_ptr<CManagerOwnerStandIn> m_owner;
    std::unique_ptr<Manager> m_manager;
};

// Shared settings are reset so that one test's changes cannot leak into the next. The manager is
// built here but not initialised; start() does that once the files are in place.
void tst_ManagerCalling::init()
{
    m_installation = std::make_unique<CTestInstallation>();
    CSettings::resetShared();
    m_owner = std::make_unique<CManagerOwnerStandIn>();
    m_manager = std::make_unique<Manager>(m_owner.get());
}

void tst_ManagerCalling::cleanup()
{
    m_manager.reset();
    m_owner.reset();
    m_installation.reset();
}

void tst_ManagerCalling::start(const QList<AbonentSpec>& abonents)
{
    QVERIFY(writeAbonents("own", abonents));
    m_manager->init();
}

void tst_ManagerCalling::abonentPriority_data()
{
    QTest::addColumn<int>("queue"); // 0 normal 10 KB, 1 high 2 MB, 2 paused, 3 status task, 4 deletion task, 5 low, 6 nothing
    QTest::addColumn<int>("queryAgo"); // seconds; -1 never
    QTest::addColumn<int>("answerAgo");
    QTest::addColumn<int>("priority");
    // Expected priorities for one abonent hq. An answer that came after the last call and is still
    // recent raises the rank to 10. An answer older than the call, or older than the online time
    // (1300 s here), adds nothing. Only paused messages and an empty queue both give 0.
    QTest::newRow("normal small, never called") << 0 << -1 << -1 << 8;
    QTest::newRow("high big, never called") << 1 << -1 << -1 << 7;
    QTest::newRow("answered 100 s ago after the call") << 0 << 200 << 100 << 10;
    QTest::newRow("called 100 s ago, no answer") << 0 << 100 << -1 << 8;
    QTest::newRow("called 100 s ago, answered before") << 0 << 100 << 300 << 8;
    QTest::newRow("answer older than the online time") << 0 << 2000 << 1300 << 8;
    QTest::newRow("only paused messages") << 2 << -1 << -1 << 0;
    QTest::newRow("status task") << 3 << -1 << -1 << 8;
    QTest::newRow("deletion task") << 4 << -1 << -1 << 6;
    QTest::newRow("low small") << 5 << -1 << -1 << 6;
    QTest::newRow("nothing queued") << 6 << -1 << -1 << 0;
}

void tst_ManagerCalling::abonentPriority()
{
    QFETCH(int, queue);
    QFETCH(int, queryAgo);
    QFETCH(int, answerAgo);
    QFETCH(int, priority);
    MessagePlan plan("m1", { "hq" });
    plan.attachmentSize = queue == 1 ? Big : 10 * 1024;
    plan.priority = queue == 1 ? CMessage::PriorityHigh : queue == 5 ? CMessage::PriorityLow : CMessage::PriorityNormal;
    plan.paused = queue == 2;
    // Queue codes 0, 1, 2 and 5 write a message. Codes 3 and 4 write a task instead, and code 6
    // writes nothing.
    if (queue <= 2 || queue == 5)
        writeOutput("00000001", plan);
    const QDir tasks = Global::tasksToTransportDir(0);
    // Both task kinds name message "x", so it is first placed as a message received at level 0.
    QVERIFY(receivedAtLevelZero("x"));
    if (queue == 3)
        QCOMPARE(CTask::fromByteArray(statusTask("x", "far", "hq", 3), nullptr)->save(tasks.absoluteFilePath("1.task"), false), QString());
    if (queue == 4)
        QCOMPARE(CTask::fromByteArray(deletionTask("x", { "hq" }), nullptr)->save(tasks.absoluteFilePath("1.task"), false), QString());
    start();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The times are set only after start, because hq exists only then. Priority is then
    // recalculated from them explicitly rather than waiting for a tick.
    hq()->lastQuery = queryAgo < 0 ? QDateTime() : now.addSecs(-queryAgo);
    hq()->lastAnswer = answerAgo < 0 ? QDateTime() : now.addSecs(-answerAgo);
    recompute();
    QCOMPARE(hq()->priority, priority);
}

void tst_ManagerCalling::queueOrder()
{
    auto plan = [](const char* id, CMessage::Priority priority, qint64 size) {
        MessagePlan s(id, { "hq" });
        s.priority = priority;
        s.attachmentSize = size;
        return s;
    };
    writeOutput("00000001", plan("normal1", CMessage::PriorityNormal, 10));
    writeOutput("00000002", plan("highbig", CMessage::PriorityHigh, Big));
    writeOutput("00000003", plan("high1", CMessage::PriorityHigh, 10));
    writeOutput("00000004", plan("normal2", CMessage::PriorityNormal, 10));
    QVERIFY(receivedAtLevelZero("x"));
    QCOMPARE(CTask::fromByteArray(statusTask("x", "far", "hq", 3), nullptr)->save(Global::tasksToTransportDir(0).absoluteFilePath("1.task"), false),
             QString());
    start();
    // Tasks come first and are listed by file name. Then high before normal, with equals in
    // creation order. The big high-priority message is placed behind all the small ones.
    QCOMPARE(queueOf(hq()), QStringList({ "task:1", "high1", "normal1", "normal2", "highbig" }));

    // Inserted in order after loading: behind equals, ahead of lower ones.
    writeOutput("00000005", plan("low", CMessage::PriorityLow, 10));
    writeOutput("00000006", plan("high2", CMessage::PriorityHigh, 10));
    // Loads single folders into the running queues without a new init. This is the path whose
    // insertion order the next check covers.
    m_manager->queues()->loader()->loadNewMessage(MessageDirOutput, Global::outputMessagesDir(0).absoluteFilePath("00000005"));
    m_manager->queues()->loader()->loadNewMessage(MessageDirOutput, Global::outputMessagesDir(0).absoluteFilePath("00000006"));
    QCOMPARE(queueOf(hq()), QStringList({ "task:1", "high1", "high2", "normal1", "normal2", "highbig", "low" }));
    QCOMPARE(hq()->maxPriority, 2);
}

void tst_ManagerCalling::abonentOrder()
{
    const QStringList names { "delta", "alpha", "gamma", "beta" };
    QList<AbonentSpec> abonents;
    for (const QString& name : names) {
        abonents.append(AbonentSpec(name));
        // Folder names come from the list size after the append, "00000001" to "00000004". Each
        // abonent gets one normal message, so all priorities are equal and only the call times
        // order them.
        writeOutput(QStringLiteral("0000000%1").arg(abonents.size()), MessagePlan(name + "msg", { name }));
    }
    start(abonents);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    m_manager->queues()->abonent("gamma")->lastQuery = now.addSecs(-50);
    m_manager->queues()->abonent("beta")->lastQuery = now.addSecs(-100);
    m_manager->queues()->abonent("delta")->lastQuery = now.addSecs(-10);
    // Equal priorities: never called first, by name; then the one called longest ago.
    recompute();
    QStringList order;
    for (const Manager::Abonent* abonent : m_manager->queues()->abonents())
        order.append(abonent->name);
    QCOMPARE(order, QStringList({ "alpha", "beta", "gamma", "delta" }));
}

void tst_ManagerCalling::channelChoice_data()
{
    QTest::addColumn<bool>("modemServer");
    QTest::addColumn<bool>("modemHardware");
    QTest::addColumn<bool>("modemFree");
    QTest::addColumn<bool>("modemAccepts");
    QTest::addColumn<int>("modemState");
    QTest::addColumn<int>("lastCallAgo"); // -1: never called over the modem
    QTest::addColumn<bool>("answeredSince");
    QTest::addColumn<int>("called"); // the type called, 0 none
    // Each row is traced with the channel back-off of 30 s. A modem call 5 s ago is still inside
    // the back-off, so the modem is skipped and IP is called. A call 40 s ago is past it, so the
    // modem is tried again. A busy modem that is due makes the scheduler wait rather than fall
    // back, unless an answer came since. A modem already calling (state 1) skips the abonent
    // altogether.
    QTest::newRow("free modem") << true << true << true << true << 0 << -1 << false << Modem;
    QTest::newRow("free modem, retry runs") << true << true << true << true << 0 << 5 << false << Ip;
    QTest::newRow("free modem, retry over") << true << true << true << true << 0 << 40 << false << Modem;
    QTest::newRow("busy modem, retry runs") << true << true << false << true << 0 << 5 << false << Ip;
    QTest::newRow("busy modem, retry due: wait") << true << true << false << true << 0 << 40 << false << 0;
    QTest::newRow("busy modem never called: wait") << true << true << false << true << 0 << -1 << false << 0;
    QTest::newRow("busy modem answered since") << true << true << false << true << 0 << 40 << true << Ip;
    QTest::newRow("modem calling: skip abonent") << true << true << true << true << 1 << -1 << false << 0;
    QTest::newRow("no modem server") << false << true << true << true << 1 << -1 << false << Ip;
    QTest::newRow("modem hardware off") << true << false << true << true << 0 << -1 << false << Ip;
    QTest::newRow("modem refuses the call") << true << true << true << false << 0 << -1 << false << Ip;
}

void tst_ManagerCalling::channelChoice()
{
    QFETCH(bool, modemServer);
    QFETCH(bool, modemHardware);
    QFETCH(bool, modemFree);
    QFETCH(bool, modemAccepts);
    QFETCH(int, modemState);
    QFETCH(int, lastCallAgo);
    QFETCH(bool, answeredSince);
    QFETCH(int, called);
    writeOutput("00000001", MessagePlan("m1", { "hq" }));
    // Listing order fixes the channel indexes: the modem is channels[0] and IP is channels[1]. The
    // checks at the end rely on this.
    start({ AbonentSpec("hq", QString(), { { Modem, true, "com" }, { Ip, true, "ip" } }) });
    CFakeChannelsHost::Type modem;
    modem.server = modemServer;
    modem.hardware = modemHardware;
    modem.freeLine = modemFree;
    modem.accepts = modemAccepts;
    // The fake host answers per channel type. Only the modem's behaviour is changed here; IP keeps
    // the defaults.
    m_owner->host.types.insert(Modem, modem);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Manager::AbonentChannel& channel = hq()->channels[0];
    channel.state = modemState;
    channel.reconnectTimeout = 30;
    if (lastCallAgo >= 0)
        channel.lastCall = now.addSecs(-lastCallAgo);
    if (answeredSince)
        channel.lastAnswer = now;

    tick();
    // Only the tail of the recorded calls is compared. A refused modem attempt before the IP call
    // then does not disturb the match, and with nothing expected the tail is empty.
    const QStringList expected = called == 0 ? QStringList()
                                             : QStringList { QStringLiteral("hq/%1/%2").arg(called).arg(called == Ip ? "ip" : "com") };
    QCOMPARE(m_owner->host.calls.mid(m_owner->host.calls.size() - expected.size()), expected);
    if (!modemAccepts)
        QCOMPARE(m_owner->host.calls.first(), QStringLiteral("hq/2/com"));
    // The abonent is in state 1 after a call is placed and stays at 0 when the tick chose to wait
    // or skip.
    QCOMPARE(hq()->connectionState, called ? 1 : 0);
    if (called) {
        QCOMPARE(hq()->channels[called == Modem ? 0 : 1].state, 1);
        QVERIFY(hq()->lastQuery.isValid());
    }
}

void tst_ManagerCalling::availabilityCall_data()
{
    QTest::addColumn<int>("queryAgo");
    QTest::addColumn<bool>("online");
    QTest::addColumn<bool>("called");
    // With no message queued, hq is called only to check it is reachable. That happens when it was
    // never called or was called long enough ago, and only if the IP type reports an online check.
    QTest::newRow("never called") << -1 << true << true;
    QTest::newRow("called 100 s ago") << 100 << true << false;
    QTest::newRow("called 1000 s ago") << 1000 << true << true;
    QTest::newRow("no online check") << -1 << false << false;
}

void tst_ManagerCalling::availabilityCall()
{
    QFETCH(int, queryAgo);
    QFETCH(bool, online);
    QFETCH(bool, called);
    start();
    CFakeChannelsHost::Type ip;
    ip.online = online;
    m_owner->host.types.insert(Ip, ip);
    if (queryAgo >= 0) {
        hq()->lastQuery = QDateTime::currentDateTimeUtc().addSecs(-queryAgo);
        hq()->lastAnswer = hq()->lastQuery;
    }
    tick();
    QCOMPARE(m_owner->host.calls.size(), called ? 1 : 0);
    if (called)
        QVERIFY(m_installation->logText().contains("Вызываем абонента 'hq' по каналу 'канал 1' для проверки доступности"));
}

void tst_ManagerCalling::connectionStates()
{
    writeOutput("00000001", MessagePlan("m1", { "hq" }));
    start();
    QSignalSpy answers(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::abonentLastAnswerChanged);
    tick();
    QCOMPARE(hq()->connectionState, 1);

    // The abonent name is given in upper case yet hq is affected, so names from connection events
    // are matched without regard to case.
    m_manager->scheduler()->notConnected("HQ", Ip);
    QCOMPARE(hq()->connectionState, 0);
    QCOMPARE(hq()->channels[0].state, 0);
    QCOMPARE(hq()->channels[0].reconnectTimeout, 30);
    // After a failed call the abonent waits a random 1..29 s, while the channel's own back-off
    // stays at 30.
    QVERIFY(hq()->reconnectTimeout >= 1 && hq()->reconnectTimeout <= 29);

    // The connection id 7 is what the later disconnected call must repeat so that this connection
    // ends.
    m_manager->scheduler()->connected("hq", Ip, 7);
    QCOMPARE(hq()->connectionState, 2);
    QCOMPARE(hq()->connectionCount, 1);
    QCOMPARE(hq()->channels[0].state, 2);
    QCOMPARE(hq()->channels[0].reconnectTimeout, 30); // decreased, not below 30
    QVERIFY(hq()->lastAnswer.isValid());
    // The last-answer signal fires once per connect and once per disconnect, which is why the
    // count is 2 after disconnected.
    QCOMPARE(answers.size(), 1);

    // A failed call while another connection stays: still connected.
    m_manager->scheduler()->notConnected("hq", Ip);
    QCOMPARE(hq()->connectionState, 2);

    m_manager->scheduler()->disconnected("hq", Ip, 7, true);
    QCOMPARE(hq()->connectionState, 0);
    QCOMPARE(hq()->connectionCount, 0);
    QCOMPARE(hq()->channels[0].state, 0);
    QVERIFY(hq()->reconnectTimeout >= 1 && hq()->reconnectTimeout <= 29);
    QCOMPARE(answers.size(), 2);

    // Events for abonents we do not have change nothing.
    m_manager->scheduler()->connected("stranger", Ip, 8);
    m_manager->scheduler()->notConnected("stranger", Ip);
    const QString log = m_installation->logText();
    QVERIFY(log.contains("Установлено соединение с абонентом 'stranger', которого нет в нашем списке абонентов, по каналу 'канал 1'"));
    QVERIFY(log.contains("Не удалось установить соединение с абонентом 'stranger' по каналу 'канал 1'. Таймаут"));
}

void tst_ManagerCalling::preferredChannelKept_data()
{
    QTest::addColumn<int>("first");  // connected first, by the peer's call
    QTest::addColumn<int>("second"); // then our call connects
    QTest::addColumn<QStringList>("disconnects");
    QTest::addColumn<QStringList>("keepAlives");
    QTest::addColumn<int>("secondState");
    // The channel listed first, the modem, is the preferred one. When the new connection is over
    // it, the other one is dropped and the new one kept alive. When the old connection already
    // uses it, the new IP connection is dropped and its channel stays at state 1.
    QTest::newRow("new over the preferred channel") << Ip << Modem << QStringList { "hq/1/-1" } << QStringList { "2/2" } << 2;
    QTest::newRow("old over the preferred channel") << Modem << Ip << QStringList { "hq/1/2" } << QStringList() << 1;
    // Which of two over one type stays, the connections' register decides (calls that cross).
    QTest::newRow("same channel twice") << Ip << Ip << QStringList() << QStringList() << 2;
}

void tst_ManagerCalling::preferredChannelKept()
{
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(QStringList, disconnects);
    QFETCH(QStringList, keepAlives);
    QFETCH(int, secondState);
    start({ AbonentSpec("hq", QString(), { { Modem, true, "com" }, { Ip, true, "ip" } }) });
    // The first connection arrives without a call of ours having set its channel's state, as an
    // incoming call would.
    m_manager->scheduler()->connected("hq", first, 1);
    const int secondIndex = second == Modem ? 0 : 1;
    if (second != first)
        hq()->channels[secondIndex].state = 1; // this daemon placed the call
    m_manager->scheduler()->connected("hq", second, 2);
    QCOMPARE(m_owner->host.disconnects, disconnects);
    QCOMPARE(m_owner->host.keepAlives, keepAlives);
    QCOMPARE(hq()->channels[secondIndex].state, secondState);
    QCOMPARE(hq()->connectionState, 2);
    QCOMPARE(hq()->connectionCount, 2);
}

// The retry delay after a connection weighs only what it left undone: with nothing
// left, work queued later calls at once. A connection that ended for idleness (its
// protocol notes it as it stops) left undone only what it refused: a message queued
// before its end, or between the protocol's stop and the end's event in the main thread
// (which the call tick's pause after a call can hold back), is called for at once.
void tst_ManagerCalling::delayAfterAConnectionEnds_data()
{
    QTest::addColumn<bool>("queued");
    QTest::addColumn<bool>("useful");
    QTest::addColumn<bool>("idleEnd");
    QTest::addColumn<QString>("queuedAtTheEnd"); // a message queued after the protocol stopped
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");

    const QStringList none;
    // Worked bounds: a useful end with work left waits 1..29 s. A useless end with work left waits
    // a further 30..59 s, so 31..88 s, and only these rows log the penalty.
    QTest::newRow("nothing left after a useful connection") << false << true << false << QString() << none << 0 << 0;
    QTest::newRow("nothing left after a useless connection") << false << false << false << QString() << none << 0 << 0;
    QTest::newRow("work left after a useful connection") << true << true << false << QString() << none << 1 << 29;
    QTest::newRow("work left after a useless connection") << true << false << false << QString() << none << 31 << 88;
    QTest::newRow("work left at an idle end") << true << false << true << QString() << none << 0 << 0;
    QTest::newRow("refused work left at an idle end") << true << false << true << QString() << QStringList { "m1" } << 31 << 88;
    QTest::newRow("queued as an idle call ended") << false << false << true << "m2" << none << 0 << 0;
    QTest::newRow("queued as an idle call ended, other work refused")
        << true << false << true << "m2" << QStringList { "m1" } << 0 << 0;
}

void tst_ManagerCalling::delayAfterAConnectionEnds()
{
    QFETCH(bool, queued);
    QFETCH(bool, useful);
    QFETCH(bool, idleEnd);
    QFETCH(QString, queuedAtTheEnd);
    QFETCH(QStringList, refused);
    QFETCH(int, minimum);
    QFETCH(int, maximum);
    if (queued)
        writeOutput("00000001", MessagePlan("m1", { "hq" }));
    start();
    m_manager->scheduler()->connected("hq", Ip, 1);
    // The idle end is noted before the disconnect event, in the order the protocol does it when it
    // stops. The listed ids are the messages that connection refused.
    if (idleEnd)
        m_manager->queues()->noteWorkLeftAtIdleEnd("hq", refused);
    // The message is loaded between the note and the disconnect, as if it had been queued after
    // the protocol stopped but before the main thread saw the end.
    if (!queuedAtTheEnd.isEmpty()) {
        writeOutput("00000002", MessagePlan(queuedAtTheEnd, { "hq" }));
        m_manager->queues()->loader()->loadNewMessage(MessageDirOutput, Global::outputMessagesDir(0).absoluteFilePath("00000002"));
    }
    m_manager->scheduler()->disconnected("hq", Ip, 1, useful);
    QVERIFY2(hq()->reconnectTimeout >= minimum && hq()->reconnectTimeout <= maximum,
             qPrintable(QString::number(hq()->reconnectTimeout)));
    // The penalty line is expected exactly when the delay floor is above 29 s, that is, in the
    // useless-with-work rows.
    QCOMPARE(m_installation->logText().contains("Соединение было бесполезным, хотя имеются данные для передачи. Таймаут увеличен до"),
             minimum > 29);
}

// Two connections over one channel type (calls that crossed): the end of one leaves the
// channel connected, so no third call is placed while the other works, and the one
// given up costs no longer delay; the end of the last one decides it.
void tst_ManagerCalling::secondConnectionEndingLeavesTheChannelConnected()
{
    const QString penalty = QStringLiteral("Соединение было бесполезным, хотя имеются данные для передачи. Таймаут увеличен до");
    writeOutput("00000001", MessagePlan("m1", { "hq" }));
    start();
    m_manager->scheduler()->connected("hq", Ip, 1);
    m_manager->scheduler()->connected("hq", Ip, 2);
    // Connection 2 ends first while connection 1 stays up over the same type. The abonent and the
    // channel remain connected, and no penalty is logged.
    m_manager->scheduler()->disconnected("hq", Ip, 2, false);
    QCOMPARE(hq()->connectionState, 2);
    QCOMPARE(hq()->channels[0].state, 2);
    QVERIFY(!m_installation->logText().contains(penalty));
    // The tick places no call because the channel still has a live connection.
    tick();
    QCOMPARE(m_owner->host.calls, QStringList());

    m_manager->scheduler()->disconnected("hq", Ip, 1, false);
    QCOMPARE(hq()->channels[0].state, 0);
    QVERIFY(m_installation->logText().contains(penalty));
}

// A line that mangles what crosses it for a while, after calls that found nobody had
// grown the channel's back-off: once the line is clean, the next call comes within the
// longest delay after a useless connection (random 1..29 s, plus 30..59 s), not after
// the back-off.
void tst_ManagerCalling::workResumesWithinACallIntervalAfterAHostilePeriod_data()
{
    QTest::addColumn<bool>("named"); // the peer was known before the connection ended
    QTest::newRow("calls end before the peer is known") << false;
    QTest::newRow("calls end useless after the peer is known") << true;
}

void tst_ManagerCalling::workResumesWithinACallIntervalAfterAHostilePeriod()
{
    QFETCH(bool, named);
    // 88 s is the longest delay after a useless connection: 29 s of random wait plus up to 59 s of
    // penalty.
    const int callInterval = 29 + 59;
    const int longEnough = 4000;
    writeOutput("00000001", MessagePlan("m1", { "hq" }));
    start();
    // Twenty failed calls, each aged 4000 s so the next tick is always due, grow the channel's
    // back-off past 88 s.
    for (int failed = 0; failed < 20; ++failed) {
        tick();
        m_manager->scheduler()->notConnected("hq", Ip);
        age(longEnough);
    }
    QVERIFY(hq()->channels[0].reconnectTimeout > callInterval);

    int connectionId = 0;
    for (int hostile = 0; hostile < 5; ++hostile) {
        const int calls = m_owner->host.calls.size();
        tick();
        QCOMPARE(m_owner->host.calls.size(), calls + 1);
        ++connectionId;
        // In the unnamed rows, disconnected arrives with no connected event before it, like a link
        // that broke before the peer identified itself.
        if (named)
            m_manager->scheduler()->connected("hq", Ip, connectionId);
        m_manager->scheduler()->disconnected("hq", Ip, connectionId, false);
        // The last useless end is not aged by 4000 s, so the only time that passes before the
        // final tick is the 88 s call interval.
        if (hostile < 4)
            age(longEnough);
    }

    age(callInterval);
    const int calls = m_owner->host.calls.size();
    tick();
    QCOMPARE(m_owner->host.calls.size(), calls + 1);
}

void tst_ManagerCalling::recomputationWaitsForRoundEnd()
{
    writeOutput("00000001", MessagePlan("a", { "alpha" }));
    writeOutput("00000002", MessagePlan("b", { "beta" }));
    start({ AbonentSpec("alpha"), AbonentSpec("beta"), AbonentSpec("gamma") });
    // gamma has nothing queued, so its priority is 0 and it sorts last.
    QCOMPARE(m_manager->queues()->abonents().last()->name, QStringLiteral("gamma"));
    tick(); // calls alpha; the round goes on at the next tick
    QCOMPARE(m_owner->host.calls, QStringList { "alpha/1/ip" });

    MessagePlan plan("g", { "gamma" });
    plan.priority = CMessage::PriorityHigh;
    writeOutput("00000003", plan);
    m_manager->queues()->loader()->loadNewMessage(MessageDirOutput, Global::outputMessagesDir(0).absoluteFilePath("00000003"));
    // A message loaded mid-round leaves gamma's priority and place unchanged until the round ends.
    QCOMPARE(m_manager->queues()->abonent("gamma")->priority, 0);
    QCOMPARE(m_manager->queues()->abonents().last()->name, QStringLiteral("gamma"));

    tick(); // calls beta
    // gamma is called even at priority 0, only to check it. Because it is the last abonent, the
    // round ends and priorities are recalculated, which moves it to the front.
    tick(); // calls gamma, still only to check it; the round ends and recomputes
    QCOMPARE(m_owner->host.calls, QStringList({ "alpha/1/ip", "beta/1/ip", "gamma/1/ip" }));
    QCOMPARE(m_manager->queues()->abonents().first()->name, QStringLiteral("gamma"));
    QVERIFY(m_manager->queues()->abonent("gamma")->priority > 0);
}

void tst_ManagerCalling::statesSavedOnlyWhenChanged()
{
    writeOutput("00000001", MessagePlan("m1", { "hq" }));
    start();
    const QString path = Global::abonentsStatesFilePath();
    // Nothing has changed since init, so stop writes no states file.
    m_manager->stop();
    QVERIFY(!QFile::exists(path));

    // The tick's call sets hq's last query time. That change makes the next stop write the file.
    tick();
    m_manager->stop();
    QVERIFY(QFile::exists(path));
    CAbonentsStates states;
    // An empty string from loadData means the file was read.
    QCOMPARE(states.loadData(), QString());
    QVERIFY(states.state("hq") && states.state("hq")->lastQuery.isValid());

    QVERIFY(QFile::remove(path));
    // With no change since the last save, stop does not rewrite the removed file.
    m_manager->stop();
    QVERIFY(!QFile::exists(path));

    // A restart takes the stored times.
    m_manager->init();
    QCOMPARE(hq()->lastQuery, states.state("hq")->lastQuery);
}

QTEST_GUILESS_MAIN(tst_ManagerCalling)
#include "tst_managercalling.moc"
