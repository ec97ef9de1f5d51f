// Guards the transport daemon's IPC server end to end: a real server on 127.0.0.1
// in this process, clients that follow the protocol or break it on purpose, and
// the engine's announcements emitted on the notification proxy.
#include "_ctransportipcproxy.h"
#include "cipcprotocol.h"
#include "ctestinstallation.h"
#include "ctransportipcclient.h"
#include "ctransportipcpackets.h"
#include "ctransportipcsendqueue.h"
#include "ctransportipcserver.h"
#include "cworkingprotocol.h"
#include "globalpaths.h"
#include "ipcservertesting.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Milliseconds allowed for each connect, read or awaited condition.
const int Timeout = 5000;
// The table request set in init emits exactly these bytes, so a ChannelsState packet can be told
// apart from other data.
const QByteArray Table = QByteArrayLiteral("channels table");

// The whole frame, with its byte count in front, as a client writes it.
QByteArray frameOf(const CIpcPacket& packet)
{
    return CIpcProtocol::toByteArray(packet);
}

QByteArray versionFrame(qint32 version)
{
    CPacketTransportVersion packet;
    packet.version = version;
    return frameOf(packet);
}

QByteArray helloFrame(const QString& startFolder)
{
    CPacketTransportHello packet;
    packet.clientName = QStringLiteral("test");
    packet.startFolder = startFolder;
    return frameOf(packet);
}

QByteArray answerFrame(const QByteArray& answer)
{
    CPacketTransportProtectResponse packet;
    packet.data = answer;
    return frameOf(packet);
}

} // namespace

// init gives every test a fresh server on a newly free port, and cleanup ends it; the installation
// tree lives for the whole run, so cleanup puts back the settings that some tests change.
class tst_TransportIpcServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void portInUseFailsTheStart();
    void handshakeServesOnlyAKnownClient_data();
    void handshakeServesOnlyAKnownClient();
    void everyHelloSendsEveryClientTheTable();
    void stillAliveClockRunsFromTheHelloAndEachStillAlive();
    void noticesBecomeSignalsInOrder();
    void unexpectedPacketsAreDroppedAndUnknownTypesEndTheConnection();
    void hostilePathsAndFolderTypesAreRefused_data();
    void hostilePathsAndFolderTypesAreRefused();
    void silentClientIsDroppedAfterTheHelloTimeout();
    void noticesBeforeTheHelloFollowIt();
    void noticeInTheHellosWriteIsHandledOnce_data();
    void noticeInTheHellosWriteIsHandledOnce();
    void waitingQueueBeforeTheHelloIsBounded();
    void noticesFromSeveralThreadsReachEveryClientInOrder();
    void clientThatNeverReadsIsCutOff();
    void stopNoticeReachesTheClient();

private:
    // A client through the handshake, with its first packet (the table) read.
    std::unique_ptr<CTransportIpcClient> acceptedClient();
    // The next packet of a type other than StillAlive and the table, or null.
    static const CIpcPacket* nextNotice(CTransportIpcClient& client, int timeout = Timeout);
    QString logText() const { return m_tree->logText(); }

    std::unique_ptr<CTestInstallation> m_tree;
    std::unique_ptr<CTransportIpcServer> m_server;
    std::unique_ptr<Recorder> m_recorder;
    quint16 m_port = 0;
};

void tst_TransportIpcServer::initTestCase()
{
    m_tree = std::make_unique<CTestInstallation>();
    // The tests search the log for lines these debug switches turn on.
    m_tree->writeSetting(QStringLiteral("Debug/ipcExtra"), true);
    m_tree->writeSetting(QStringLiteral("Debug/ipcTransport"), true);
    m_tree->writeSetting(QStringLiteral("Details/ipcProtocolMaxStopTime"), 1000);
    // A client that stops reading fills its queue well before a write gives up, even
    // on a busy machine.
    m_tree->writeSetting(QStringLiteral("Details/ipcSocketMaxWriteTime"), 3000);
    // A long hello time-out, so that handshakes the tests perform step by step are not cut short;
    // one test lowers it.
    m_tree->writeSetting(QStringLiteral("Details/transportIpcHelloTimeout"), 10000);
    for (int level = 0; level < 4; ++level) {
        // The output message and transport task folders of four levels exist before any server
        // starts.
        QVERIFY(QDir().mkpath(Global::outputMessagesDir(level).absolutePath()));
        QVERIFY(QDir().mkpath(Global::tasksToTransportDir(level).absolutePath()));
    }
}

void tst_TransportIpcServer::init()
{
    m_port = freePort();
    // The server listens on the port named in this setting, which the port check after start
    // confirms.
    m_tree->writeSetting(QStringLiteral("Ports/transportIpc"), m_port);
    m_server = std::make_unique<CTransportIpcServer>();
    // Every table the server sends is whatever this request emits, so it is always Table.
    m_server->setChannelsTableRequest([]() { emit _CTransportIpcProxy::instance()->channelsState(Table); });
    m_recorder = std::make_unique<Recorder>(*m_server);
    QVERIFY(m_server->start());
    QCOMPARE(m_server->port(), m_port);
}

void tst_TransportIpcServer::cleanup()
{
    m_recorder.reset();
    m_server.reset();
    // These are the values initTestCase wrote, restored for tests that change them.
    m_tree->writeSetting(QStringLiteral("Details/transportIpcHelloTimeout"), 10000);
    m_tree->writeSetting(QStringLiteral("Debug/ipcExtra"), true);
    m_tree->writeSetting(QStringLiteral("Debug/ipcTransport"), true);
}

std::unique_ptr<CTransportIpcClient> tst_TransportIpcServer::acceptedClient()
{
    auto client = std::make_unique<CTransportIpcClient>();
    // A failed connect, handshake or first read gives null, which callers check with QVERIFY.
    if (client->connectToDaemon(m_port, Timeout) != CTransportIpcClient::Ok
        || client->handshake(QStringLiteral("test"), Global::applicationDir().absolutePath(), Timeout)
               != CTransportIpcClient::Ok)
        return nullptr;
    // After an accepted hello the server's first packet is the channels table.
    const CIpcPacket* first = client->read(Timeout);
    if (!first || first->type() != TransportIpc::ChannelsStateType)
        return nullptr;
    return client;
}

const CIpcPacket* tst_TransportIpcServer::nextNotice(CTransportIpcClient& client, int timeout)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout) {
        // Each read gets only what is left of the time-out; a read that times out or finds the
        // connection closed ends the search with null.
        const CIpcPacket* packet = client.read(int(timeout - clock.elapsed()));
        if (!packet)
            return nullptr;
        if (packet->type() != TransportIpc::StillAliveType && packet->type() != TransportIpc::ChannelsStateType)
            return packet;
    }
    return nullptr;
}

void tst_TransportIpcServer::portInUseFailsTheStart()
{
    // The test's own server is freed first so that holder alone owns the port and the second
    // server finds it taken.
    m_server.reset();
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, m_port));
    CWorkingProtocol workLog;
    CTransportIpcServer server;
    server.setWorkingProtocol(&workLog);
    QVERIFY(!server.start());
    // A failed start leaves the port at 0.
    QCOMPARE(server.port(), quint16(0));
    const QString log = logText();
    QVERIFY(log.contains(QStringLiteral("Не удалось запустить локальный TCP сервер на %1 порту.").arg(m_port)));
    QVERIFY(log.contains(
        QStringLiteral("Транспорту не удалось создать сервер на порту %1 для межпроцессного взаимодействия.").arg(m_port)));
}

// The client's steps, then what it hears: the daemon's version comes first and the
// challenge second whenever the client speaks; a refusal after the version check is
// Stopping, one at the version check is a bare disconnection.
void tst_TransportIpcServer::handshakeServesOnlyAKnownClient_data()
{
    QTest::addColumn<qint32>("version");
    QTest::addColumn<bool>("rightAnswer");
    QTest::addColumn<bool>("helloBeforeAnswer");
    QTest::addColumn<QString>("startFolder"); // "own", "other" or as given
    QTest::addColumn<int>("outcome");         // 0 accepted, 1 closed silently, 2 Stopping then closed
    QTest::addColumn<QString>("logged");

    QTest::newRow("accepted") << 18 << true << false << "own" << 0 << "Подключился клиент test, ";
    // An empty start folder is accepted just like the client's own.
    QTest::newRow("empty start folder") << 18 << true << false << "" << 0 << "Подключился клиент test, ";
    QTest::newRow("version 17") << 17 << true << false << "own" << 1
                                << "Версия IPC протокола интерфейса 17 отличается от ожидаемой 18. Разъединение.";
    QTest::newRow("wrong answer") << 18 << false << false << "own" << 2
                                  << "Вторичный ключ безопасности отличается от ожидаемого. Разъединение.";
    // The early hello is logged as unexpected packet 1 and dropped; the answer and the hello sent
    // after it still succeed.
    QTest::newRow("hello before the answer") << 18 << true << true << "own" << 0
                                             << "Получен пакет 1 хотя мы его не ожидаем";
    // The tree root is not the application's folder, so the refusal comes after the version check
    // and is Stopping.
    QTest::newRow("other start folder") << 18 << true << false << "other" << 2 << "но его каталог запуска";
}

void tst_TransportIpcServer::handshakeServesOnlyAKnownClient()
{
    QFETCH(qint32, version);
    QFETCH(bool, rightAnswer);
    QFETCH(bool, helloBeforeAnswer);
    QFETCH(QString, startFolder);
    QFETCH(int, outcome);
    QFETCH(QString, logged);
    if (startFolder == QLatin1String("own"))
        startFolder = Global::applicationDir().absolutePath();
    else if (startFolder == QLatin1String("other"))
        startFolder = m_tree->root();

    CTransportIpcClient client;
    QCOMPARE(client.connectToDaemon(m_port, Timeout), CTransportIpcClient::Ok);
    // Sent at once, before the daemon's first tick.
    client.sendFrame(versionFrame(version));
    // The daemon's own version arrives first, whatever version the client sent.
    const CIpcPacket* packet = client.read(Timeout);
    QVERIFY(packet);
    QCOMPARE(packet->type(), qint32(TransportIpc::VersionType));
    QCOMPARE(static_cast<const CPacketTransportVersion*>(packet)->version, TransportIpc::ProtocolVersion);

    CTransportIpcClient::Result result = CTransportIpcClient::Ok;
    packet = client.read(Timeout, &result);
    // A wrong version closes the connection with no challenge, and the read ends with
    // NotReachable.
    if (outcome == 1) {
        QVERIFY(!packet);
        QCOMPARE(result, CTransportIpcClient::NotReachable);
        QTRY_VERIFY(logText().contains(logged));
        return;
    }
    QVERIFY(packet);
    QCOMPARE(packet->type(), qint32(TransportIpc::ProtectRequestType));
    const QByteArray challenge = static_cast<const CPacketTransportProtectRequest*>(packet)->data;
    QCOMPARE(challenge.size(), TransportIpc::ChallengeSize);

    if (helloBeforeAnswer)
        client.sendFrame(helloFrame(startFolder));
    // 64 bytes of 'x' stand for a wrong answer.
    client.sendFrame(answerFrame(rightAnswer ? CIpcProtocol::protectHash(challenge) : QByteArray(64, 'x')));
    // The hello goes out even after a wrong answer; the daemon's reply to it shows whether it was
    // accepted.
    client.sendFrame(helloFrame(startFolder));

    packet = client.read(Timeout, &result);
    if (outcome == 2) {
        QVERIFY(packet);
        QCOMPARE(packet->type(), qint32(TransportIpc::StoppingType));
        // After Stopping, the daemon closes the connection.
        QVERIFY(!client.read(Timeout, &result));
        QCOMPARE(result, CTransportIpcClient::NotReachable);
    } else {
        QVERIFY(packet);
        QCOMPARE(packet->type(), qint32(TransportIpc::ChannelsStateType));
        QCOMPARE(static_cast<const CPacketChannelsState*>(packet)->data, Table);
    }
    // Polled, because the log line may be written after the client has seen the packets.
    QTRY_VERIFY(logText().contains(logged));
}

void tst_TransportIpcServer::everyHelloSendsEveryClientTheTable()
{
    std::unique_ptr<CTransportIpcClient> first = acceptedClient();
    QVERIFY(first);
    std::unique_ptr<CTransportIpcClient> second = acceptedClient();
    QVERIFY(second);
    // The second client's hello sends the first client another table, apart from the one it got
    // after its own hello.
    const CIpcPacket* packet = first->read(Timeout);
    QVERIFY(packet);
    QCOMPARE(packet->type(), qint32(TransportIpc::ChannelsStateType));
    QCOMPARE(m_server->connectionCount(), 2);

    // A table request from one client is answered to every client.
    second->sendFrame(frameOf(CPacketChannelsStateRequest()));
    for (CTransportIpcClient* client : { first.get(), second.get() }) {
        packet = client->read(Timeout);
        QVERIFY(packet);
        QCOMPARE(packet->type(), qint32(TransportIpc::ChannelsStateType));
    }
}

// The keep-alive clock runs from the hello and from each StillAlive, whatever else
// was sent meanwhile: the wait for the second StillAlive is like the wait for the
// first. A clock left running would send the second at once, one that missed the
// hello the first.
void tst_TransportIpcServer::stillAliveClockRunsFromTheHelloAndEachStillAlive()
{
    std::unique_ptr<CTransportIpcClient> client = acceptedClient();
    QVERIFY(client);
    QElapsedTimer clock;
    clock.start();
    // Both waits are measured from the end of the handshake and then from each StillAlive in turn.
    qint64 waits[2] = {};
    for (qint64& wait : waits) {
        const CIpcPacket* packet = client->read(Timeout);
        QVERIFY(packet);
        QCOMPARE(packet->type(), qint32(TransportIpc::StillAliveType));
        wait = clock.restart();
    }
    // The waits must lie within a factor of two of each other: for example 1000 and 1100 ms pass,
    // while 1000 and a near-zero second wait fail.
    QVERIFY2(waits[0] < 2 * waits[1] && waits[1] < 2 * waits[0],
             qPrintable(QStringLiteral("%1 %2").arg(waits[0]).arg(waits[1])));
}

void tst_TransportIpcServer::noticesBecomeSignalsInOrder()
{
    std::unique_ptr<CTransportIpcClient> client = acceptedClient();
    QVERIFY(client);
    // Packets are sent in the same order as the expected list, so any reordering or loss shows in
    // the comparison.
    client->sendFrame(frameOf(CPacketAbonentsFileChanged()));
    client->sendFrame(frameOf(CPacketSecrecyFileChanged()));
    client->sendFrame(frameOf(CPacketGeneralSettingsChanged()));
    client->sendFrame(frameOf(CPacketChannelSettingsChanged()));
    client->sendFrame(frameOf(CPacketChannelEnableSettingsChanged()));
    client->sendFrame(frameOf(CPacketNotification()));
    CPacketTransmitInfoChanged transmit;
    transmit.text = QStringLiteral("id1");
    client->sendFrame(frameOf(transmit));
    client->sendFrame(frameOf(CPacketAutoDeletionSettingsChanged()));
    CPacketAutoDeletionResponse response;
    response.messageId = QStringLiteral("id2");
    response.canDelete = true;
    client->sendFrame(frameOf(response));
    client->sendFrame(frameOf(CPacketStopTransport()));

    const QStringList expected { "newAbonentsFile", "secrecyFileChanged", "generalSettingsChanged",
                                 "channelSettingsChanged", "channelEnableSettingsChanged", "notification",
                                 "transmitInfoChanged(id1)", "autoDeleteSettingsChanged",
                                 "autoDeletionResponse(id2,1)", "stopTransport" };
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->events, expected, Timeout);
    // The auto-deletion response is also logged with its id and outcome.
    QVERIFY(logText().contains("Получен ответ на запрос автоматического удаления сообщения с id 'id2' - можно удалять"));
}

// A type only the daemon sends, or a notice before the client is accepted, is logged
// and dropped and the connection goes on; a type the protocol does not have ends it.
void tst_TransportIpcServer::unexpectedPacketsAreDroppedAndUnknownTypesEndTheConnection()
{
    CTransportIpcClient early;
    QCOMPARE(early.connectToDaemon(m_port, Timeout), CTransportIpcClient::Ok);
    // This client never shakes hands, so its notice must be logged and dropped.
    early.sendFrame(frameOf(CPacketAbonentsFileChanged()));

    std::unique_ptr<CTransportIpcClient> client = acceptedClient();
    QVERIFY(client);
    // StillAlive, MessageProgress and Version are types that only the daemon sends; each is logged
    // as unexpected and dropped, and the connection stays.
    client->sendFrame(frameOf(CPacketStillAlive()));
    client->sendFrame(frameOf(CPacketMessageProgress()));
    client->sendFrame(versionFrame(18));
    client->sendFrame(frameOf(CPacketSecrecyFileChanged()));
    // Only the notice after them arrives as a signal, which also shows that the early client's
    // notice was not taken.
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->events, QStringList { "secrecyFileChanged" }, Timeout);
    const QString log = logText();
    QVERIFY(log.contains("Получен пакет 4 хотя мы его не ожидаем"));
    QVERIFY(log.contains("Получен пакет 2 хотя мы его не ожидаем"));
    QVERIFY(log.contains("Получен пакет 17 хотя мы его не ожидаем"));
    QVERIFY(log.contains("Получен пакет 0 хотя мы его не ожидаем"));

    // 9, 28 and -1 are not in the protocol; each one must end its connection.
    for (qint32 type : { 9, 28, -1 }) {
        std::unique_ptr<CTransportIpcClient> victim = acceptedClient();
        QVERIFY(victim);
        // A frame of the count 4 and the bare type.
        QByteArray frame = QByteArray::fromHex("00000004");
        QDataStream(&frame, QIODevice::Append) << type;
        victim->sendFrame(frame);
        CTransportIpcClient::Result result = CTransportIpcClient::Ok;
        // The connection ends with no notice in between, and a further read finds it closed.
        QVERIFY(!nextNotice(*victim));
        QVERIFY(!victim->read(Timeout, &result));
        QCOMPARE(result, CTransportIpcClient::NotReachable);
    }
    // None of the connections closed for an unknown type produced a signal.
    QCOMPARE(m_recorder->events, QStringList { "secrecyFileChanged" });
}

void tst_TransportIpcServer::hostilePathsAndFolderTypesAreRefused_data()
{
    QTest::addColumn<int>("type"); // the packet
    QTest::addColumn<int>("dirType");
    QTest::addColumn<QString>("path"); // relative to the tree unless absolute
    QTest::addColumn<QString>("emitted"); // the signal, with {} for the canonical path, or empty

    const QString output = QStringLiteral("data/0/messages/output/");
    const QString tasks = QStringLiteral("data/0/tasks/toTransport/");
    // New messages are taken only from a served level's output folder with dirType 2, as an
    // existing folder named with eight digits.
    QTest::newRow("output message") << 14 << 2 << output + "00000001" << "newMessageFromUi(2,{})";
    QTest::newRow("through ..") << 14 << 2 << output + "00000001/../../input/00000002" << "";
    // 00000003 is a symbolic link to a folder outside the tree, made in the test itself.
    QTest::newRow("link out of the tree") << 14 << 2 << output + "00000003" << "";
    // Level 1 exists on disk, but the server is told to serve only level 0.
    QTest::newRow("level not served") << 14 << 2 << "data/1/messages/output/00000001" << "";
    QTest::newRow("not eight digits") << 14 << 2 << output + "0000001x" << "";
    // The "relative:" prefix is stripped, so this path is sent relative.
    QTest::newRow("relative") << 14 << 2 << "relative:" + output + "00000001" << "";
    // 00000009 is never created.
    QTest::newRow("missing") << 14 << 2 << output + "00000009" << "";
    for (int dirType : { 0, 4, -1, 99 })
        QTest::addRow("folder type %d", dirType) << 14 << dirType << output + "00000001" << "";
    // A task must be a regular file ending in .task in the toTransport folder and may not lead
    // outside the tree.
    QTest::newRow("task") << 19 << 0 << tasks + "00000001.task" << "newTask({})";
    QTest::newRow("not a task") << 19 << 0 << tasks + "00000002.txt" << "";
    QTest::newRow("task of the interface") << 19 << 0 << "data/0/tasks/toInterface/00000001.task" << "";
    QTest::newRow("task linked out") << 19 << 0 << tasks + "00000003.task" << "";
    QTest::newRow("task folder") << 19 << 0 << tasks + "00000004.task" << "";
    // A deleted message carries an id rather than a path; only dirType 1 is accepted here.
    QTest::newRow("deleted input") << 21 << 1 << "id" << "messageDeleted(1,id)";
    QTest::newRow("deleted, type -1") << 21 << -1 << "id" << "";
    QTest::newRow("deleted, type 99") << 21 << 99 << "id" << "";
}

void tst_TransportIpcServer::hostilePathsAndFolderTypesAreRefused()
{
    QFETCH(int, type);
    QFETCH(int, dirType);
    QFETCH(QString, path);
    QFETCH(QString, emitted);

    // Only level 0 is served; level 1 exists all the same.
    m_server->setSecrecyLevelCount(1);
    const QString root = m_tree->root();
    QTemporaryDir outside;
    QDir().mkpath(m_tree->path("data/0/messages/output/00000001"));
    QDir().mkpath(m_tree->path("data/0/messages/output/0000001x"));
    QDir().mkpath(m_tree->path("data/0/messages/input/00000002"));
    QDir().mkpath(m_tree->path("data/1/messages/output/00000001"));
    QDir().mkpath(outside.filePath("00000003"));
    // This link makes the tree's 00000003 lead out of it.
    QFile::link(outside.filePath("00000003"), m_tree->path("data/0/messages/output/00000003"));
    QDir().mkpath(m_tree->path("data/0/tasks/toInterface"));
    // A folder named like a task file.
    QDir().mkpath(m_tree->path("data/0/tasks/toTransport/00000004.task"));
    for (const QString& file : { root + "/data/0/tasks/toTransport/00000001.task",
                                 root + "/data/0/tasks/toTransport/00000002.txt",
                                 root + "/data/0/tasks/toInterface/00000001.task", outside.filePath("x.task") }) {
        QFile touch(file);
        QVERIFY(touch.open(QIODevice::WriteOnly));
    }
    QFile::link(outside.filePath("x.task"), m_tree->path("data/0/tasks/toTransport/00000003.task"));

    // Paths are made absolute under the tree root, except the "relative:" row and the ids of type
    // 21, which are sent as given.
    if (path.startsWith(QLatin1String("relative:")))
        path = path.mid(9);
    else if (type != 21)
        path = root + '/' + path;

    std::unique_ptr<CTransportIpcClient> client = acceptedClient();
    QVERIFY(client);
    if (type == 14) {
        CPacketNewMessage packet;
        packet.dirType = dirType;
        packet.dirPath = path;
        client->sendFrame(frameOf(packet));
    } else if (type == 19) {
        CPacketNewTask packet;
        packet.text = path;
        client->sendFrame(frameOf(packet));
    } else {
        CPacketMessageDeleted packet;
        packet.dirType = dirType;
        packet.messageId = path;
        client->sendFrame(frameOf(packet));
    }
    // A notice after it shows that the connection goes on and everything before
    // was handled.
    client->sendFrame(frameOf(CPacketNotification()));

    QStringList expected;
    if (!emitted.isEmpty())
        expected << QString(emitted).replace(QLatin1String("{}"), QFileInfo(path).canonicalFilePath());
    expected << QStringLiteral("notification");
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->events, expected, Timeout);
    // Each refusal is logged with a line containing "отклонено".
    if (emitted.isEmpty())
        QVERIFY(logText().contains("отклонено"));
}

void tst_TransportIpcServer::silentClientIsDroppedAfterTheHelloTimeout()
{
    // The server is rebuilt so that it reads the 300 ms hello time-out; init picks a new port and
    // starts it, and cleanup puts the 10000 ms value back.
    m_server.reset();
    m_tree->writeSetting(QStringLiteral("Details/transportIpcHelloTimeout"), 300);
    init();
    CTransportIpcClient client;
    QCOMPARE(client.connectToDaemon(m_port, Timeout), CTransportIpcClient::Ok);
    CTransportIpcClient::Result result = CTransportIpcClient::Ok;
    // The client never speaks, yet the daemon sends its version unprompted before dropping it.
    const CIpcPacket* packet = client.read(Timeout);
    QVERIFY(packet);
    QCOMPARE(packet->type(), qint32(TransportIpc::VersionType));
    QVERIFY(!client.read(Timeout, &result));
    QCOMPARE(result, CTransportIpcClient::NotReachable);
    QTRY_COMPARE(m_server->connectionCount(), 0);
    QVERIFY(logText().contains("Клиент не завершил подключение за 300 мс. Разъединение."));
}

// A notice given while the client is still in its handshake waits for its hello.
void tst_TransportIpcServer::noticesBeforeTheHelloFollowIt()
{
    CTransportIpcClient client;
    QCOMPARE(client.connectToDaemon(m_port, Timeout), CTransportIpcClient::Ok);
    // Waiting for the connection makes sure the first notice comes while the client is in its
    // handshake, not before it connected.
    QTRY_COMPARE(m_server->connectionCount(), 1);
    const QDir tasks = Global::tasksToInterfaceDir(0);
    emit _CTransportIpcProxy::instance()->newTask(tasks.filePath(QStringLiteral("before.task")));
    // An empty start folder, accepted in the handshake rows too.
    QCOMPARE(client.handshake(QStringLiteral("test"), QString(), Timeout), CTransportIpcClient::Ok);
    emit _CTransportIpcProxy::instance()->newTask(tasks.filePath(QStringLiteral("after.task")));
    QStringList texts;
    for (int i = 0; i < 2; ++i) {
        const CIpcPacket* packet = nextNotice(client);
        QVERIFY(packet);
        QCOMPARE(packet->type(), qint32(TransportIpc::NewTaskType));
        texts << static_cast<const CPacketNewTask*>(packet)->text;
    }
    // The notice given before the hello still comes first.
    QCOMPARE(texts, QStringList({ tasks.filePath("before.task"), tasks.filePath("after.task") }));
}

// A client may write its answer, its hello and a notice in one write, so that they
// reach the daemon in one read: the notice behind an accepted hello is handled once,
// one in front of the hello is still refused, whether the client stays, closes at once
// or closes once the daemon has answered its hello, as ormixClient once did. A notice
// larger than a client not yet accepted may send, and than the socket buffers for it,
// is read in full once the hello has lifted that limit.
void tst_TransportIpcServer::noticeInTheHellosWriteIsHandledOnce_data()
{
    QTest::addColumn<bool>("noticeFirst");
    QTest::addColumn<int>("leaving"); // 0 stays, 1 closes at once, 2 closes after the daemon's answer
    QTest::addColumn<int>("idLength"); // 0: a new-message notice, else a transfer notice with an id this long

    // Four times the frame size allowed before acceptance; the id in '7's is at least that many
    // characters and twice as many bytes in UTF-16.
    const int large = 4 * CIpcProtocol::UnauthenticatedFrameSize;
    QTest::newRow("behind the hello, client stays") << false << 0 << 0;
    QTest::newRow("behind the hello, client closes at once") << false << 1 << 0;
    QTest::newRow("behind the hello, client closes after the answer") << false << 2 << 0;
    QTest::newRow("in front of the hello, client stays") << true << 0 << 0;
    QTest::newRow("in front of the hello, client closes at once") << true << 1 << 0;
    QTest::newRow("large, behind the hello, client stays") << false << 0 << large;
    QTest::newRow("large, behind the hello, client closes after the answer") << false << 2 << large;
}

void tst_TransportIpcServer::noticeInTheHellosWriteIsHandledOnce()
{
    QFETCH(bool, noticeFirst);
    QFETCH(int, leaving);
    QFETCH(int, idLength);
    // The folder exists, so the new-message notice passes the path checks.
    const QString folder = m_tree->path(QStringLiteral("data/0/messages/output/00000042"));
    QVERIFY(QDir().mkpath(folder));
    QByteArray notice;
    QString handled;
    if (idLength == 0) {
        CPacketNewMessage packet;
        packet.dirType = 2;
        packet.dirPath = folder;
        notice = frameOf(packet);
        handled = QStringLiteral("newMessageFromUi(2,%1)").arg(QFileInfo(folder).canonicalFilePath());
    } else {
        CPacketTransmitInfoChanged packet;
        packet.text = QString(idLength, QLatin1Char('7'));
        notice = frameOf(packet);
        handled = QStringLiteral("transmitInfoChanged(%1)").arg(packet.text);
    }

    CTransportIpcClient client;
    QCOMPARE(client.connectToDaemon(m_port, Timeout), CTransportIpcClient::Ok);
    // The handshake is done step by step so that answer, hello and notice can go out in one write.
    client.sendFrame(versionFrame(TransportIpc::ProtocolVersion));
    const CIpcPacket* packet = client.read(Timeout);
    QVERIFY(packet);
    QCOMPARE(packet->type(), qint32(TransportIpc::VersionType));
    packet = client.read(Timeout);
    QVERIFY(packet);
    QCOMPARE(packet->type(), qint32(TransportIpc::ProtectRequestType));
    const QByteArray answer =
        answerFrame(CIpcProtocol::protectHash(static_cast<const CPacketTransportProtectRequest*>(packet)->data));
    const QByteArray hello = helloFrame(Global::applicationDir().absolutePath());
    // One sendFrame is one write of the three frames joined together.
    client.sendFrame(noticeFirst ? answer + notice + hello : answer + hello + notice);
    if (leaving == 0) {
        // For a client that stays, a later Notification shows that everything before it was
        // handled.
        client.sendFrame(frameOf(CPacketNotification()));
    } else {
        // Closing with the daemon's answer unread would reset the connection and drop
        // what the client's socket had not sent yet.
        if (leaving == 2) {
            packet = client.read(Timeout);
            QVERIFY(packet);
            QCOMPARE(packet->type(), qint32(TransportIpc::ChannelsStateType));
        }
        client.disconnectFromDaemon();
    }

    QStringList expected;
    // Comparing the whole list catches a notice handled twice as surely as one that was lost.
    if (!noticeFirst)
        expected << handled;
    if (leaving == 0)
        expected << QStringLiteral("notification");
    // A client that stays keeps its connection; one that closes leaves none.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), leaving == 0 ? 1 : 0, Timeout);
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->events, expected, Timeout);
    // A notice in front of the hello is refused as unexpected packet 14.
    if (noticeFirst)
        QVERIFY(logText().contains("Получен пакет 14 хотя мы его не ожидаем"));
}

// A client that has not proved who it is cannot make the daemon hold much for it.
void tst_TransportIpcServer::waitingQueueBeforeTheHelloIsBounded()
{
    CTransportIpcClient client;
    QCOMPARE(client.connectToDaemon(m_port, Timeout), CTransportIpcClient::Ok);
    QTRY_COMPARE(m_server->connectionCount(), 1);
    // Up to MaxWaitingFrames + 1 notices, one past the cap, are queued for a client that never
    // sent a hello; the loop stops as soon as the connection is dropped.
    for (int i = 0; i <= CTransportIpcSendQueue::MaxWaitingFrames && m_server->connectionCount() > 0; ++i)
        emit _CTransportIpcProxy::instance()->newTask(Global::tasksToInterfaceDir(0).filePath(QStringLiteral("%1.task").arg(i)));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 0, Timeout);
    // The log line names both limits, the frame count and the byte count.
    QVERIFY(logText().contains(QStringLiteral("Очередь пакетов клиента превысила предел (%1 пакетов или %2 байт)")
                                   .arg(CTransportIpcSendQueue::MaxWaitingFrames)
                                   .arg(CTransportIpcSendQueue::MaxWaitingBytes)));
}

void tst_TransportIpcServer::noticesFromSeveralThreadsReachEveryClientInOrder()
{
    const int ThreadCount = 4;
    // Each client must receive 4 × 300 = 1200 updates.
    const int PerThread = 300;
    std::unique_ptr<CTransportIpcClient> first = acceptedClient();
    std::unique_ptr<CTransportIpcClient> second = acceptedClient();
    QVERIFY(first && second);
    QVERIFY(first->read(Timeout)); // the second client's table

    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < ThreadCount; ++t) {
        // Thread t emits ids "t-0" through "t-299", with transit set for odd t and t as the type.
        threads.emplace_back(QThread::create([t]() {
            for (int i = 0; i < PerThread; ++i)
                emit _CTransportIpcProxy::instance()->updateMessage(QStringLiteral("%1-%2").arg(t).arg(i), t % 2, t);
        }));
        threads.back()->start();
    }
    for (CTransportIpcClient* client : { first.get(), second.get() }) {
        // One counter per thread: order must hold within each thread, while the threads may
        // interleave in any way.
        QVector<int> next(ThreadCount, 0);
        for (int n = 0; n < ThreadCount * PerThread; ++n) {
            const CIpcPacket* packet = nextNotice(*client);
            QVERIFY(packet);
            QCOMPARE(packet->type(), qint32(TransportIpc::UpdateMessageType));
            const auto* update = static_cast<const CPacketUpdateMessage*>(packet);
            const QStringList parts = update->messageId.split('-');
            const int t = parts.at(0).toInt();
            QCOMPARE(parts.at(1).toInt(), next[t]++);
            QCOMPARE(update->transit, t % 2 == 1);
        }
    }
    for (const std::unique_ptr<QThread>& thread : threads)
        QVERIFY(thread->wait(Timeout));
}

// The client's queue is capped: its progress goes first, then the connection, and
// another client is served all the while.
void tst_TransportIpcServer::clientThatNeverReadsIsCutOff()
{
    // Without the log line of each announcement the queue fills well within the
    // write time limit.
    m_tree->writeSetting(QStringLiteral("Debug/ipcExtra"), false);
    m_tree->writeSetting(QStringLiteral("Debug/ipcTransport"), false);
    std::unique_ptr<CTransportIpcClient> stalled = acceptedClient();
    QVERIFY(stalled);
    QTRY_COMPARE(m_server->connectionCount(), 1);
    QStringList names;
    // Each name is 32 characters, 68 bytes on the wire, so each progress notice carries about 2000
    // × 68 = 136000 bytes.
    for (int i = 0; i < 2000; ++i)
        names.append(QStringLiteral("abonent-name-that-is-rather-long"));
    _CTransportIpcProxy* proxy = _CTransportIpcProxy::instance();
    // Emission stops as soon as the server drops the client.
    for (int i = 0; i < 200 && m_server->connectionCount() > 0; ++i)
        emit proxy->messageProgress(QStringLiteral("id"), names, i % 100, false, 0);
    // A 20000-character file name makes every task frame over 40000 bytes.
    const QString longPath = Global::tasksToInterfaceDir(0).filePath(QString(20000, QLatin1Char('t')));
    for (int i = 0; i < 400 && m_server->connectionCount() > 0; ++i)
        emit proxy->newTask(longPath);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 0, 2 * Timeout);
    // On a loaded machine the write time limit may cut the client off before the
    // queue reaches its cap; either way the daemon stops holding its packets.
    const QString log = logText();
    // Each of the two ways of cutting the client off leaves its own log line.
    const bool capped = log.contains("Соединение будет закрыто.");
    const bool writeTimedOut = log.contains("Не удалось записать данные в сокет за отведенное время");
    QVERIFY2(capped || writeTimedOut, "the stalled client was closed for no logged reason");
    // A cap reached drops the progress and speed notices before the connection is closed.
    if (capped)
        QVERIFY(log.contains("отброшены уведомления о прогрессе и скорости"));

    // A new client that does read is still served after the stalled one is gone.
    std::unique_ptr<CTransportIpcClient> reader = acceptedClient();
    QVERIFY(reader);
    emit proxy->speed(1, 2, 0);
    const CIpcPacket* packet = nextNotice(*reader);
    QVERIFY(packet);
    QCOMPARE(packet->type(), qint32(TransportIpc::SpeedType));
}

void tst_TransportIpcServer::stopNoticeReachesTheClient()
{
    std::unique_ptr<CTransportIpcClient> client = acceptedClient();
    QVERIFY(client);
    emit _CTransportIpcProxy::instance()->stopping();
    // The emitter waited until the notice had left, not for its time limit.
    QVERIFY(!logText().contains("Не удалось отправить уведомление о своем завершении во время"));
    // The notice arrives, with no still-alive or table in the way.
    const CIpcPacket* packet = nextNotice(*client);
    QVERIFY(packet);
    QCOMPARE(packet->type(), qint32(TransportIpc::StoppingType));
}

QTEST_GUILESS_MAIN(tst_TransportIpcServer)
#include "tst_transportipcserver.moc"
