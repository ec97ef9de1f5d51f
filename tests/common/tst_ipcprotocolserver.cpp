// Guards the local IPC base end to end: a real server on 127.0.0.1, raw client
// sockets writing frames by hand, and a protocol that records what it is given.
#include "cipcprotocolserver.h"
#include "ctestinstallation.h"
#include "globaldebug.h"
#include "ipctestprotocol.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <memory>
#include <unistd.h>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

class tst_IpcProtocolServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void packetHasTheWireLayout();
    void framesOfOneWriteAreHandledInOneTick();
    void frameWrittenByteByByteIsHandledOnceComplete();
    void frameAtTheCapIsRead();
    void listIsRead();
    void malformedInputEndsTheConnection_data();
    void malformedInputEndsTheConnection();
    void noPacketIsHandedOnAfterAStop();
    void peerThatLeavesEndsTheProtocolOnce();
    void connectionsAreCountedAndFinishedThreadsReused();
    void connectionsBeyondTheCapsAreClosed_data();
    void connectionsBeyondTheCapsAreClosed();
    void sharesFollowTheConfiguredLevels_data();
    void sharesFollowTheConfiguredLevels();
    void acceptsAgainOnceDescriptorsAreFree();
    void threadThatJustEndedServesTheNextConnection();
    void protocolsTalkToEachOther();
    void debugDataLogsTheBytes();
    void writeNotTakenInTimeDropsTheConnection();
    void closeStopsEveryConnection();
    void closeEndsWorkThatBlocks_data();
    void closeEndsWorkThatBlocks();
    void closeGivesUpOnAConnectionThatDoesNotEnd();
    void destroyedServerLeavesAStuckConnectionToEnd();

private:
    // Connects a client and waits until the protocol with the given id has started.
    std::unique_ptr<QTcpSocket> connectClient(int id);
    // Connection 0, its protocol stuck in processPacket until g_releaseBlocked.
    std::unique_ptr<QTcpSocket> connectBlockedClient();
    // Waits until the connection's protocol has been deleted.
    bool waitEnded(int id);

    // Created once in initTestCase and shared by every test, so settings written by one test stay
    // for the next unless cleanup restores them.
    std::unique_ptr<CTestInstallation> m_tree;
    std::unique_ptr<CIpcProtocolServer> m_server;
};

namespace {

// Upper bound for every wait on the server; the waits return as soon as their condition holds.
const int Timeout = 5000;
// Long enough for a loaded machine; the give-up cases wait it out once each.
const int MaxStopTime = 2000;
// The frame cap written to the settings; the cap tests build lengths from it, such as 0x00100000
// for exactly 1 << 20.
const int MaxFrameSize = 1 << 20;

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// Value packet 0x01020304 "Ab": length 16, type 1, the number, the text as a 32-bit
// byte count and UTF-16 big-endian.
const char ValueFrame[] = "00000010 00000001 01020304 00000004 00410062";
const char ValueFrame2[] = "00000010 00000001 00000002 00000004 00430064";

} // namespace

// Write and stop times are kept short so that tests which wait them out finish quickly.
void tst_IpcProtocolServer::initTestCase()
{
    m_tree = std::make_unique<CTestInstallation>();
    m_tree->writeSetting(QStringLiteral("Details/ipcSocketMaxWriteTime"), 200);
    m_tree->writeSetting(QStringLiteral("Details/ipcProtocolMaxStopTime"), MaxStopTime);
    m_tree->writeSetting(QStringLiteral("Details/ipcMaxFrameSize"), MaxFrameSize);
}

// The recorder is reset, so each test's connections are numbered afresh from 0. Port 0 lets the
// system choose a free port, and the address check confirms the server listens only on the
// loopback address.
void tst_IpcProtocolServer::init()
{
    g_recorder.reset();
    g_releaseBlocked = false;
    m_server = std::make_unique<CIpcProtocolServer>();
    m_server->setProtocolFactory(std::make_unique<TestProtocolFactory>());
    QVERIFY(m_server->listen(0));
    QCOMPARE(m_server->serverAddress(), QHostAddress(QHostAddress::LocalHost));
}

// Blocked work is released before the server is destroyed, so its destruction does not wait on a
// stuck protocol. The connection caps go back to 64 and 16 because the cap tests lower them in the
// shared installation.
void tst_IpcProtocolServer::cleanup()
{
    g_releaseBlocked = true;
    m_server.reset();
    m_tree->writeSetting(QStringLiteral("Details/ipcMaxConnections"), 64);
    m_tree->writeSetting(QStringLiteral("Details/ipcMaxConnectionsPerUser"), 16);
}

// Returns null if either the TCP connect or the protocol's "start" event takes longer than
// Timeout, so callers only need QVERIFY(client).
std::unique_ptr<QTcpSocket> tst_IpcProtocolServer::connectClient(int id)
{
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, m_server->serverPort());
    if (!client->waitForConnected(Timeout))
        return nullptr;
    if (!QTest::qWaitFor([id] { return g_recorder.events(id).contains(QStringLiteral("start")); }, Timeout))
        return nullptr;
    return client;
}

// After the frame is sent, the helper waits until the protocol records "blocked", so the caller
// starts with the work already stuck.
std::unique_ptr<QTcpSocket> tst_IpcProtocolServer::connectBlockedClient()
{
    auto client = connectClient(0);
    if (!client)
        return nullptr;
    client->write(hex("00000004 00000004"));
    if (!QTest::qWaitFor([] { return g_recorder.events(0).contains(QStringLiteral("blocked")); }, Timeout))
        return nullptr;
    return client;
}

bool tst_IpcProtocolServer::waitEnded(int id)
{
    return QTest::qWaitFor([id] { return g_recorder.events(id).endsWith(QStringLiteral("deleted")); }, Timeout);
}

void tst_IpcProtocolServer::packetHasTheWireLayout()
{
    ValuePacket packet;
    packet.number = 0x01020304;
    packet.text = QStringLiteral("Ab");
    // Checks the writer's bytes against the hand-built frame before any socket is involved.
    QCOMPARE(CIpcProtocol::toByteArray(packet).toHex(), hex(ValueFrame).toHex());

    // The server's protocol echoes the packet it read with its own writer.
    auto client = connectClient(0);
    QVERIFY(client);
    client->write(hex(ValueFrame));
    // 20 bytes is the whole echo: 4 for the length field plus the 16 that the field counts.
    QVERIFY(QTest::qWaitFor([&] { return client->bytesAvailable() >= 20; }, Timeout));
    QCOMPARE(client->readAll().toHex(), hex(ValueFrame).toHex());
}

void tst_IpcProtocolServer::framesOfOneWriteAreHandledInOneTick()
{
    auto client = connectClient(0);
    QVERIFY(client);
    client->write(hex(ValueFrame) + hex(ValueFrame2));

    // 16909060 is 0x01020304 in decimal. The second wait ensures an event after the second value
    // exists, so the three-event slice below can see it.
    QVERIFY(QTest::qWaitFor([] { return g_recorder.events(0).contains(QStringLiteral("value 2 Cd")); }, Timeout));
    QVERIFY(QTest::qWaitFor([] { return g_recorder.events(0).size() > g_recorder.events(0).indexOf(QStringLiteral("value 2 Cd")) + 1; }, Timeout));
    const QStringList events = g_recorder.events(0);
    const int first = events.indexOf(QStringLiteral("value 16909060 Ab"));
    QVERIFY2(first >= 0, qPrintable(events.join(' ')));
    // "idle" must come only after both values, which shows both frames of one write were handled
    // before the protocol went idle.
    QCOMPARE(events.mid(first, 3), QStringList({ "value 16909060 Ab", "value 2 Cd", "idle" }));
}

void tst_IpcProtocolServer::frameWrittenByteByByteIsHandledOnceComplete()
{
    auto client = connectClient(0);
    QVERIFY(client);
    const QByteArray frame = hex(ValueFrame);
    // Every byte but the last is sent alone, with a pause after each, so the server sees many
    // partial reads.
    for (int i = 0; i < frame.size() - 1; ++i) {
        client->write(frame.mid(i, 1));
        QVERIFY(client->waitForBytesWritten(Timeout));
        QTest::qWait(25);
    }
    const int idleBefore = g_recorder.events(0).count(QStringLiteral("idle"));
    QTest::qWait(60);
    // More "idle" events while no "value" appears shows the partial frame was read and held back,
    // not dropped or handled early.
    QVERIFY(g_recorder.events(0).count(QStringLiteral("idle")) > idleBefore);
    QVERIFY(!g_recorder.events(0).join(' ').contains(QStringLiteral("value")));

    client->write(frame.right(1));
    QVERIFY(QTest::qWaitFor([] { return g_recorder.events(0).contains(QStringLiteral("value 16909060 Ab")); }, Timeout));
    // The extra wait gives a duplicate handling time to show up before the count of exactly one is
    // checked.
    QTest::qWait(60);
    QCOMPARE(g_recorder.events(0).filter(QStringLiteral("value")).size(), 1);
}

void tst_IpcProtocolServer::frameAtTheCapIsRead()
{
    auto client = connectClient(0);
    QVERIFY(client);
    // Length at the cap, after the hello: the type, the blob's byte count and the blob.
    const int blob = MaxFrameSize - 8;
    // The length counts the type (4), the blob's byte count (4) and the blob, so 1 << 20 = 4 + 4 +
    // (MaxFrameSize - 8); 000ffff8 is that blob size.
    client->write(hex("00000004 00000007") + hex("00100000 00000003") + hex("000ffff8") + QByteArray(blob, 'x'));
    QVERIFY(QTest::qWaitFor([] { return g_recorder.events(0).contains(QStringLiteral("blob %1").arg(MaxFrameSize - 8)); }, Timeout));
    // One connection left shows a frame exactly at the cap neither ended nor replaced the
    // connection.
    QCOMPARE(m_server->connectionCount(), 1);
}

void tst_IpcProtocolServer::listIsRead()
{
    auto client = connectClient(0);
    QVERIFY(client);
    // Two texts "a" and "b".
    client->write(hex("00000014 00000002 00000002 00000002 0061 00000002 0062"));
    QVERIFY(QTest::qWaitFor([] { return g_recorder.events(0).contains(QStringLiteral("list a,b")); }, Timeout));
}

void tst_IpcProtocolServer::malformedInputEndsTheConnection_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("logLine");

    const QString badLength = QStringLiteral("Недопустимая длина кадра %1. Разрыв соединения.");
    const QString shortPacket = QStringLiteral("Пакет типа %1 короче своих полей или поврежден. Разрыв соединения.");
    QTest::newRow("unknown type") << hex("00000004 00000063")
                                  << QStringLiteral("Фабрика протоколов не смогла создать пакет для типа 99. Остановка.");
    QTest::newRow("zero length") << hex("00000000") << badLength.arg(0);
    QTest::newRow("negative length") << hex("ffffffff") << badLength.arg(-1);
    // Written as a subtraction because 2147483648 does not fit in an int, so the literal
    // -2147483648 would not have type int.
    QTest::newRow("most negative length") << hex("80000000") << badLength.arg(-2147483647 - 1);
    QTest::newRow("length shorter than the type") << hex("00000003 000001") << badLength.arg(3);
    QTest::newRow("length one above the cap") << hex("00000004 00000007 00100001 00000003") << badLength.arg(MaxFrameSize + 1);
    // 0x00010001 is 64 * 1024 + 1, as the log line states; the lower limit applies because no
    // hello was sent first.
    QTest::newRow("above 64 KiB before the hello") << hex("00010001 00000003") << badLength.arg(64 * 1024 + 1);
    QTest::newRow("number cut short") << hex("00000006 00000001 0102") << shortPacket.arg(1);
    QTest::newRow("text longer than the frame") << hex("0000000c 00000001 01020304 00000010") << shortPacket.arg(1);
    QTest::newRow("text of an odd byte count") << hex("0000000f 00000001 01020304 00000003 004100") << shortPacket.arg(1);
    QTest::newRow("list count far beyond its items") << hex("0000000c 00000002 7fffffff 00000000") << shortPacket.arg(2);
}

void tst_IpcProtocolServer::malformedInputEndsTheConnection()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, logLine);
    auto client = connectClient(0);
    QVERIFY(client);
    // Whatever follows the fault is never handed to the protocol.
    client->write(bytes + hex(ValueFrame));

    // The server is expected to close the socket itself.
    QVERIFY(QTest::qWaitFor([&] { return client->state() == QAbstractSocket::UnconnectedState; }, Timeout));
    QVERIFY(waitEnded(0));
    const QStringList events = g_recorder.events(0);
    QVERIFY2(!events.contains(QStringLiteral("onStop")), qPrintable(events.join(' ')));
    QVERIFY2(!events.join(' ').contains(QStringLiteral("value")), qPrintable(events.join(' ')));
    // A fault skips onStop: the protocol is only cleared and deleted.
    QCOMPARE(events.mid(events.size() - 2), QStringList({ "clear", "deleted" }));
    QVERIFY(m_tree->logText().contains(logLine));
    // The count is polled because it drops only after the protocol's deletion is processed.
    QVERIFY(QTest::qWaitFor([this] { return m_server->connectionCount() == 0; }, Timeout));

    // The server goes on serving.
    auto next = connectClient(1);
    QVERIFY(next);
}

void tst_IpcProtocolServer::noPacketIsHandedOnAfterAStop()
{
    auto client = connectClient(0);
    QVERIFY(client);
    client->write(hex("00000004 00000006") + hex(ValueFrame));

    QVERIFY(QTest::qWaitFor([&] { return client->state() == QAbstractSocket::UnconnectedState; }, Timeout));
    QVERIFY(waitEnded(0));
    const QStringList events = g_recorder.events(0);
    const int stopping = events.indexOf(QStringLiteral("stopping"));
    QVERIFY(stopping >= 0);
    // After "stopping" the protocol is only cleared and deleted; the trailing value frame is never
    // handed on.
    QCOMPARE(events.mid(stopping), QStringList({ "stopping", "clear", "deleted" }));
}

void tst_IpcProtocolServer::peerThatLeavesEndsTheProtocolOnce()
{
    QSignalSpy connected(m_server.get(), &CIpcProtocolServer::connected);
    QSignalSpy disconnected(m_server.get(), &CIpcProtocolServer::disconnected);
    auto client = connectClient(0);
    QVERIFY(client);
    // The connected and disconnected signals carry the peer's host text and port, which for this
    // client is its own local port.
    const QList<QVariant> peer { QStringLiteral("127.0.0.1"), int(client->localPort()) };
    QVERIFY(QTest::qWaitFor([&] { return connected.size() == 1; }, Timeout));
    QCOMPARE(connected.first(), peer);

    // A frame already on its way when the peer leaves is still handled.
    client->write(hex(ValueFrame));
    client->disconnectFromHost();
    QVERIFY(waitEnded(0));
    // The disconnected signal is awaited separately, because it may come after the protocol's
    // deletion is recorded.
    QVERIFY(QTest::qWaitFor([&] { return disconnected.size() == 1; }, Timeout));
    QCOMPARE(disconnected.first(), peer);

    const QStringList events = g_recorder.events(0);
    QCOMPARE(events.first(), QStringLiteral("clear"));
    QCOMPARE(events.count(QStringLiteral("onStop")), 1);
    // "clear" appears twice: once as the first event and once between onStop and deletion.
    QCOMPARE(events.count(QStringLiteral("clear")), 2);
    QCOMPARE(events.mid(events.indexOf(QStringLiteral("onStop"))), QStringList({ "onStop", "clear", "deleted" }));
    QVERIFY(events.indexOf(QStringLiteral("value 16909060 Ab")) < events.indexOf(QStringLiteral("onStop")));
    QVERIFY(events.contains(QStringLiteral("value 16909060 Ab")));
    QVERIFY(g_recorder.thread(0) != QThread::currentThread());
    // The protocol runs and is deleted in the same thread, and that thread is not the test's.
    QCOMPARE(g_recorder.deletedIn(0), g_recorder.thread(0));
    // After a pause, exactly one disconnected signal confirms the peer's leaving was reported
    // once.
    QTest::qWait(60);
    QCOMPARE(disconnected.size(), 1);
}

void tst_IpcProtocolServer::connectionsBeyondTheCapsAreClosed_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("perUser");

    // Each row lowers one cap to 2 and leaves the other high, so the third connection is refused
    // by the cap under test.
    QTest::newRow("in all") << 2 << 16;
    QTest::newRow("of one account") << 64 << 2;
}

// Every connection of the test is this process's account.
void tst_IpcProtocolServer::connectionsBeyondTheCapsAreClosed()
{
    QFETCH(int, total);
    QFETCH(int, perUser);
    m_tree->writeSetting(QStringLiteral("Details/ipcMaxConnections"), total);
    m_tree->writeSetting(QStringLiteral("Details/ipcMaxConnectionsPerUser"), perUser);
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int id = 0; id < 2; ++id) {
        clients.push_back(connectClient(id));
        QVERIFY(clients.back());
    }
    QTcpSocket beyond;
    beyond.connectToHost(QHostAddress::LocalHost, m_server->serverPort());
    QVERIFY(QTest::qWaitFor([&] { return beyond.state() == QAbstractSocket::UnconnectedState; }, Timeout));
    // Two recorded protocols show the refused connection never got one.
    QCOMPARE(g_recorder.size(), 2);
    QCOMPARE(m_server->connectionCount(), 2);

    clients[0]->disconnectFromHost();
    QVERIFY(waitEnded(0));
    // Freeing a slot lets a new connection in, so the cap counts live connections only.
    QVERIFY(QTest::qWaitFor([this] { return m_server->connectionCount() == 1; }, Timeout));
    auto next = connectClient(2);
    QVERIFY(next);
}

void tst_IpcProtocolServer::sharesFollowTheConfiguredLevels_data()
{
    QTest::addColumn<int>("levels");
    QTest::addColumn<int>("rootMayOpen");

    // Of 20, each share keeps 20 / (2 * (levels + 1)) for itself.
    QTest::newRow("one level") << 1 << 15;
    // The rows fit 20 minus levels times the kept amount: one level 20 − 5 = 15, two 20 − 2·3 =
    // 14, four 20 − 4·2 = 12.
    QTest::newRow("two levels") << 2 << 14;
    QTest::newRow("four levels") << 4 << 12;
}

// A share kept for a level the station does not have is a share nobody may ever use.
// The test's connections are all root's.
void tst_IpcProtocolServer::sharesFollowTheConfiguredLevels()
{
    QFETCH(int, levels);
    QFETCH(int, rootMayOpen);
    m_tree->writeSetting(QStringLiteral("Details/ipcMaxConnections"), 20);
    m_tree->writeSetting(QStringLiteral("Details/ipcMaxConnectionsPerUser"), 20);
    // The settings are written before the skip, and cleanup restores the caps either way.
    if (::geteuid() != 0)
        QSKIP("the shares are told apart by account: root's is the one a test can fill");
    // The level count is read through the given function, and each row supplies its own.
    m_server->setLevelCount([levels] { return levels; });
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int id = 0; id < rootMayOpen; ++id) {
        clients.push_back(connectClient(id));
        QVERIFY2(clients.back(), qPrintable(QStringLiteral("connection %1").arg(id)));
    }
    QTcpSocket beyond;
    beyond.connectToHost(QHostAddress::LocalHost, m_server->serverPort());
    QVERIFY(QTest::qWaitFor([&] { return beyond.state() == QAbstractSocket::UnconnectedState; }, Timeout));
    QCOMPARE(m_server->connectionCount(), rootMayOpen);
}

// Qt stops accepting at the first accept that fails and never starts again by itself:
// a process that ran out of descriptors for a moment would serve nobody after it.
void tst_IpcProtocolServer::acceptsAgainOnceDescriptorsAreFree()
{
    QSignalSpy failures(m_server.get(), &QTcpServer::acceptError);
    QTcpSocket client;
    // The connection is started before the descriptors are used up, because the client socket
    // itself needs one.
    client.connectToHost(QHostAddress::LocalHost, m_server->serverPort());
    rlimit limit {};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
    // Only the soft limit is lowered; the hard limit stays, so the original limit can be restored
    // afterwards.
    const rlimit lowered { 256, limit.rlim_max };
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &lowered) == 0);
    std::vector<int> taken;
    // Opens /dev/null until open fails, leaving no descriptor for the server's accept.
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
        taken.push_back(fd);
    const bool failed = QTest::qWaitFor([&] { return !failures.isEmpty(); }, Timeout);
    for (const int fd : taken)
        ::close(fd);
    // Descriptors and the limit are restored before QVERIFY(failed), which returns on failure, so
    // a failing run does not leave the process starved.
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
    QVERIFY(failed);
    // Protocol 0 starting after the failure shows the server accepted the pending connection once
    // descriptors were free.
    QVERIFY(QTest::qWaitFor([] { return g_recorder.events(0).contains(QStringLiteral("start")); }, Timeout));
}

void tst_IpcProtocolServer::connectionsAreCountedAndFinishedThreadsReused()
{
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int id = 0; id < 3; ++id) {
        clients.push_back(connectClient(id));
        QVERIFY(clients.back());
    }
    QCOMPARE(m_server->connectionCount(), 3);
    for (const auto& client : clients)
        QVERIFY(m_server->isWorking(QStringLiteral("127.0.0.1"), client->localPort()));
    // The server's own port belongs to no connection, so it must not be reported as working.
    QVERIFY(!m_server->isWorking(QStringLiteral("127.0.0.1"), m_server->serverPort()));

    const quint16 leaving = clients[1]->localPort();
    clients[1]->disconnectFromHost();
    QVERIFY(waitEnded(1));
    QVERIFY(QTest::qWaitFor([this] { return m_server->connectionCount() == 2; }, Timeout));
    QVERIFY(!m_server->isWorking(QStringLiteral("127.0.0.1"), leaving));

    auto next = connectClient(3);
    QVERIFY(next);
    QCOMPARE(m_server->connectionCount(), 3);
    // The new connection runs on the thread that served the departed connection, not on a busy
    // one.
    QCOMPARE(g_recorder.thread(3), g_recorder.thread(1));
    QVERIFY(g_recorder.thread(3) != g_recorder.thread(0));
    QVERIFY(g_recorder.thread(3) != g_recorder.thread(2));
    QVERIFY(m_server->isWorking(QStringLiteral("127.0.0.1"), next->localPort()));
}

void tst_IpcProtocolServer::threadThatJustEndedServesTheNextConnection()
{
    // The next connection arrives the moment the previous protocol is gone, while its
    // thread may still be winding down; the reused thread must get the new connection.
    for (int id = 0; id < 50; ++id) {
        auto client = connectClient(id);
        QVERIFY2(client, qPrintable(QString::number(id)));
        client->disconnectFromHost();
        QElapsedTimer clock;
        clock.start();
        // Yields instead of calling QTest::qWaitFor, so no event processing or sleep sits between
        // the deletion and the next connect.
        while (!g_recorder.events(id).endsWith(QStringLiteral("deleted")) && clock.elapsed() < Timeout)
            QThread::yieldCurrentThread();
        QVERIFY(g_recorder.events(id).endsWith(QStringLiteral("deleted")));
    }
}

void tst_IpcProtocolServer::protocolsTalkToEachOther()
{
    // A client end in this thread, as the programs that talk to a daemon have it.
    TestProtocol client;
    // The socket is handed to the protocol before connecting, so the protocol sees the connection
    // come up.
    auto* socket = new QTcpSocket;
    client.setSocket(socket);
    socket->connectToHost(QHostAddress::LocalHost, m_server->serverPort());
    QVERIFY(socket->waitForConnected(Timeout));
    client.start();
    // The next record is the server-side end for this connection.
    QVERIFY(QTest::qWaitFor([] { return g_recorder.events(1).contains(QStringLiteral("start")); }, Timeout));

    ValuePacket packet;
    packet.number = -7;
    packet.text = QStringLiteral("Привет");
    client.write(CIpcProtocol::toByteArray(packet));
    // The server's end reads it and echoes it back.
    QVERIFY(QTest::qWaitFor([] { return g_recorder.events(1).contains(QStringLiteral("value -7 Привет")); }, Timeout));
    QVERIFY(QTest::qWaitFor([] { return g_recorder.events(0).contains(QStringLiteral("value -7 Привет")); }, Timeout));

    QSignalSpy finished(&client, &CIpcProtocol::finished);
    m_server->close();
    // The close reaches the client end only through its dropped socket: it finishes once and
    // records onStop once, while the server's end records none.
    QVERIFY(QTest::qWaitFor([&] { return finished.size() == 1; }, Timeout));
    QCOMPARE(g_recorder.events(0).count(QStringLiteral("onStop")), 1);
    QVERIFY(!g_recorder.events(1).contains(QStringLiteral("onStop")));
}

void tst_IpcProtocolServer::debugDataLogsTheBytes()
{
    auto client = connectClient(0);
    QVERIFY(client);
    // The setting is switched on only after the connection exists, so it takes effect while the
    // connection is open.
    m_tree->writeSetting(QStringLiteral("Debug/ipcData"), true);
    client->write(hex(ValueFrame));
    QVERIFY(QTest::qWaitFor([&] { return client->bytesAvailable() >= 20; }, Timeout));
    m_tree->writeSetting(QStringLiteral("Debug/ipcData"), false);

    const QString log = m_tree->logText();
    // The read line logs the 16 bytes after the length field; the write line logs all 20,
    // including the length.
    QVERIFY(log.contains(QStringLiteral("Чтение: 00000001010203040000000400410062")));
    QVERIFY(log.contains(QStringLiteral("Запись: 0000001000000001010203040000000400410062")));
}

void tst_IpcProtocolServer::writeNotTakenInTimeDropsTheConnection()
{
    auto client = connectClient(0);
    QVERIFY(client);
    // A small read buffer and no reads let the server's writes back up until the short write time
    // set in initTestCase runs out.
    client->setReadBufferSize(1024); // takes almost nothing in
    client->write(hex("00000004 00000005"));

    // A longer wait, since the kernel's buffers must fill before the write time can run out.
    QVERIFY(QTest::qWaitFor([] { return g_recorder.events(0).endsWith(QStringLiteral("deleted")); }, 20000));
    QVERIFY(m_tree->logText().contains(QStringLiteral("Не удалось записать данные в сокет за отведенное время.")));
    const QStringList events = g_recorder.events(0);
    // A timed-out write ends the connection in the normal order: the protocol goes idle, gets
    // onStop, is cleared, then deleted.
    QCOMPARE(events.mid(events.indexOf(QStringLiteral("flooded"))).join(" "), QString("flooded idle onStop clear deleted"));
}

void tst_IpcProtocolServer::closeStopsEveryConnection()
{
    auto first = connectClient(0);
    auto second = connectClient(1);
    QVERIFY(first && second);

    // Only this close's lines count: an earlier test's close may have run late under load.
    const int logBefore = m_tree->logText().size();
    // A true result means every connection ended within the stop time; the log check confirms no
    // give-up line was written for this close.
    QVERIFY(m_server->close());
    QVERIFY(!m_tree->logText().mid(logBefore).contains(QStringLiteral("Некоторые IPC потоки не завершились вовремя")));
    // Both values are checked right after close returns, not polled.
    QCOMPARE(m_server->connectionCount(), 0);
    QVERIFY(!m_server->isListening());
    for (int id = 0; id < 2; ++id) {
        QVERIFY(waitEnded(id));
        QVERIFY(!g_recorder.events(id).contains(QStringLiteral("onStop")));
    }
    QVERIFY(QTest::qWaitFor([&] { return first->state() == QAbstractSocket::UnconnectedState; }, Timeout));
    QVERIFY(QTest::qWaitFor([&] { return second->state() == QAbstractSocket::UnconnectedState; }, Timeout));

    // A closed server listens again with its old threads.
    QVERIFY(m_server->listen(0));
    auto again = connectClient(2);
    QVERIFY(again);
    // The new connection reuses one of the two threads left from before the close.
    QVERIFY(g_recorder.thread(2) == g_recorder.thread(0) || g_recorder.thread(2) == g_recorder.thread(1));
}

// The connection's thread stop reaches work deep in processPacket: work that checks it
// between its steps, and a wait that only an interruption held on it can end.
void tst_IpcProtocolServer::closeEndsWorkThatBlocks_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("blocking");
    QTest::addColumn<QString>("ended");

    // Each row pairs a frame with the event the work records while blocking and the event it
    // records once ended.
    QTest::newRow("work that checks the stop") << hex("00000004 00000008") << "polling" << "gave up";
    QTest::newRow("wait only an interruption ends") << hex("00000004 00000009") << "waiting" << "interrupted";
}

void tst_IpcProtocolServer::closeEndsWorkThatBlocks()
{
    QFETCH(QByteArray, frame);
    QFETCH(QString, blocking);
    QFETCH(QString, ended);

    // Two rounds are needed: the second runs on the first round's reused thread, and the final
    // check confirms that it was reused.
    for (int id = 0; id < 2; ++id) {
        auto client = connectClient(id);
        QVERIFY(client);
        client->write(frame);
        QVERIFY(QTest::qWaitFor([&] { return g_recorder.events(id).contains(blocking); }, Timeout));
        // A thread served again starts with its stop cleared.
        QTest::qWait(50);
        QVERIFY(!g_recorder.events(id).contains(ended));

        QVERIFY(m_server->close());
        // The ending is recorded before close returns, so the close waited for the blocked work.
        QVERIFY(g_recorder.events(id).contains(ended));
        QCOMPARE(m_server->connectionCount(), 0);
        QVERIFY(m_server->runningConnections().isEmpty());
        QVERIFY(waitEnded(id));
        QVERIFY(m_server->listen(0));
    }
    QCOMPARE(g_recorder.thread(1), g_recorder.thread(0));
}

void tst_IpcProtocolServer::closeGivesUpOnAConnectionThatDoesNotEnd()
{
    auto client = connectBlockedClient();
    QVERIFY(client);

    // close returns false when a connection is still running after the stop time.
    QVERIFY(!m_server->close());
    QVERIFY(!g_recorder.events(0).contains(QStringLiteral("released")));
    QVERIFY(m_tree->logText().contains(QStringLiteral("Некоторые IPC потоки не завершились вовремя")));
    QCOMPARE(m_server->connectionCount(), 1);
    // Named for the daemon's log, by the peer's end.
    const QStringList running = m_server->runningConnections();
    QCOMPARE(running.size(), 1);
    // The entry names the peer as host:port, where the port is the client's local port.
    QVERIFY2(running.first().contains(QStringLiteral("127.0.0.1:%1").arg(client->localPort())), qPrintable(running.first()));

    // The log stays usable for this thread and for the stuck one.
    std::unique_ptr<QThread> writer(QThread::create([] { Global::debug(QStringLiteral("test"), QStringLiteral("after close")); }));
    writer->start();
    QVERIFY(writer->wait(Timeout));
    QVERIFY(m_tree->logText().contains(QStringLiteral("after close")));
    const int stuckLines = m_tree->logText().count(QStringLiteral("still blocked"));
    // The stuck thread keeps logging as well: more "still blocked" lines appear after the close.
    QVERIFY(QTest::qWaitFor([&] { return m_tree->logText().count(QStringLiteral("still blocked")) > stuckLines; }, Timeout));

    // Released, the thread ends on its own, as a stop, and the peer sees it go.
    g_releaseBlocked = true;
    QVERIFY(waitEnded(0));
    QVERIFY(QTest::qWaitFor([this] { return m_server->connectionCount() == 0; }, Timeout));
    QVERIFY(m_server->runningConnections().isEmpty());
    const QStringList events = g_recorder.events(0);
    // Once released, the protocol skips onStop, like a stop, and is only cleared and deleted.
    QCOMPARE(events.mid(events.indexOf(QStringLiteral("released"))), QStringList({ "released", "clear", "deleted" }));
    QVERIFY(QTest::qWaitFor([&] { return client->state() == QAbstractSocket::UnconnectedState; }, Timeout));
}

void tst_IpcProtocolServer::destroyedServerLeavesAStuckConnectionToEnd()
{
    auto client = connectBlockedClient();
    QVERIFY(client);

    // Destroying the server returns while the connection is still blocked; its thread goes on
    // until released.
    m_server.reset();
    QVERIFY(!g_recorder.events(0).contains(QStringLiteral("released")));

    g_releaseBlocked = true;
    QVERIFY(waitEnded(0));
    QVERIFY(QTest::qWaitFor([&] { return client->state() == QAbstractSocket::UnconnectedState; }, Timeout));
    // Lets the ended thread's own deletion run.
    QTest::qWait(50);
}

QTEST_GUILESS_MAIN(tst_IpcProtocolServer)
#include "tst_ipcprotocolserver.moc"
