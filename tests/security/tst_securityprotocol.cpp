// Guards the security daemon's end of its protocol, served by the real daemon object
// on 127.0.0.1 to a test client: the handshake, every request's success and failure
// texts, and the refusals that keep a client inside what its account may touch.

#include "cfakeservicecontrol.h"
#include "cipcprotocol.h"
#include "cpacketdaemoncontrol.h"
#include "cpacketfile.h"
#include "cpacketipcsecurityhello.h"
#include "cpacketipcsecurityversion.h"
#include "cpacketjournalmessagestatus.h"
#include "cpacketjournaloutputmessagestatus.h"
#include "cpacketremovedir.h"
#include "cpacketremovefile.h"
#include "cpacketsecurityprotectrequest.h"
#include "cpacketsecurityprotectresponse.h"
#include "cpacketsetsetting.h"
#include "cpacketsync.h"
#include "csecuritydaemonipcserver.h"
#include "csecuritytestclient.h"
#include "cswapthread.h"
#include "ctestinstallation.h"
#include "globalpaths.h"
#include "testjournal.h"

#include <QSettings>
#include <QTcpServer>
#include <QtEndian>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Denied = QStringLiteral("Доступ к пути");

void touch(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
}

} // namespace

class tst_SecurityProtocol : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void handshakeServesOnlyAKnownClient_data();
    void handshakeServesOnlyAKnownClient();
    void packetsOutOfTurnEndTheConnection_data();
    void packetsOutOfTurnEndTheConnection();
    void silentClientIsLetGo();
    void handshakeDeadlineIsNotExtended();
    void largeFrameBeforeHello_data();
    void largeFrameBeforeHello();
    void fileRequests();
    void pathRequestsOutsideTheTreeAreRefused_data();
    void pathRequestsOutsideTheTreeAreRefused();
    void removalNeverFollowsASwappedLink();
    void folderMakingNeverFollowsASwappedLink();
    void accessCheckProbes_data();
    void accessCheckProbes();
    void serviceControl_data();
    void serviceControl();
    void journalStatuses_data();
    void journalStatuses();
    void settingsReachTheirFileBySyncOrStop();

private:
    std::unique_ptr<CSecurityTestClient> readyClient();
    QString dataPath(const QString& relative) const { return m_tree.path(QStringLiteral("data/") + relative); }

    CTestInstallation m_tree;
    std::shared_ptr<CFakeServiceControl> m_services = std::make_shared<CFakeServiceControl>();
    std::unique_ptr<CSecurityDaemonIpcServer> m_daemon;
    quint16 m_port = 0;
};

void tst_SecurityProtocol::initTestCase()
{
    for (int level = 0; level <= 3; ++level)
        QVERIFY(QDir(m_tree.root()).mkpath(QStringLiteral("data/%1").arg(level)));
    m_port = freePort();
    m_tree.writeSetting(QStringLiteral("Ports/securityDaemonIpc"), m_port);
    m_tree.writeSetting(QStringLiteral("Ports/singleAppIpcPort"), freePort());
    m_tree.writeSetting(QStringLiteral("Details/securityDaemonHandshakeTimeout"), 1000);
    m_daemon = std::make_unique<CSecurityDaemonIpcServer>(m_services);
    QCOMPARE(m_daemon->start(), 0);
}

void tst_SecurityProtocol::cleanupTestCase()
{
    m_daemon->stop();
    m_daemon.reset();
}

std::unique_ptr<CSecurityTestClient> tst_SecurityProtocol::readyClient()
{
    auto client = std::make_unique<CSecurityTestClient>();
    if (!client->connectTo(m_port) || !client->handshake(m_tree.binDir()))
        return nullptr;
    return client;
}

void tst_SecurityProtocol::handshakeServesOnlyAKnownClient_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("rightAnswer");
    QTest::addColumn<QString>("launchDir");
    QTest::addColumn<bool>("served");

    const QString bin = m_tree.binDir();
    QTest::newRow("all right") << 7 << true << bin << true;
    QTest::newRow("folder named through a link") << 7 << true << m_tree.path(QStringLiteral("binlink")) << true;
    QTest::newRow("wrong version") << 6 << true << bin << false;
    QTest::newRow("wrong answer") << 7 << false << bin << false;
    QTest::newRow("empty launch folder") << 7 << true << QString() << true;
    QTest::newRow("foreign launch folder") << 7 << true << m_tree.path(QStringLiteral("settings")) << false;
    QTest::newRow("launch folder with ..") << 7 << true << bin + QStringLiteral("/../settings") << false;
}

void tst_SecurityProtocol::handshakeServesOnlyAKnownClient()
{
    QFETCH(int, version);
    QFETCH(bool, rightAnswer);
    QFETCH(QString, launchDir);
    QFETCH(bool, served);
    QFile::link(m_tree.binDir(), m_tree.path(QStringLiteral("binlink")));

    CSecurityTestClient client;
    QVERIFY(client.connectTo(m_port));
    std::unique_ptr<CIpcPacket> packet = client.receive();
    QVERIFY(packet);
    QCOMPARE(static_cast<CPacketIpcSecurityVersion*>(packet.get())->version, 7);
    CPacketIpcSecurityVersion ownVersion;
    ownVersion.version = version;
    client.send(ownVersion);
    if (version != 7) {
        QVERIFY(client.waitForDisconnect());
        return;
    }
    packet = client.receive();
    QVERIFY(packet && packet->type() == 12);
    const QByteArray challenge = static_cast<CPacketSecurityProtectRequest*>(packet.get())->key;
    QCOMPARE(challenge.size(), 64);
    CPacketSecurityProtectResponse answer;
    answer.key = rightAnswer ? CIpcProtocol::protectHash(challenge) : QByteArray(64, 'x');
    client.send(answer);
    CPacketIpcSecurityHello hello;
    hello.clientName = QStringLiteral("test");
    hello.launchDir = launchDir;
    client.send(hello);
    if (!served) {
        QVERIFY(client.waitForDisconnect());
        return;
    }
    CPacketRemoveFile request;
    request.path = dataPath(QStringLiteral("0/missing"));
    QCOMPARE(client.request(request), QString());
}

void tst_SecurityProtocol::packetsOutOfTurnEndTheConnection_data()
{
    QTest::addColumn<bool>("ready");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("count");

    QTest::newRow("request before the hello") << false << 6 << 1;
    QTest::newRow("thousand versions after the first") << false << 0 << 1000;
    QTest::newRow("second hello") << true << 1 << 1;
    QTest::newRow("thousand versions when ready") << true << 0 << 1000;
}

// One line in the log for the connection, however many packets came.
void tst_SecurityProtocol::packetsOutOfTurnEndTheConnection()
{
    QFETCH(bool, ready);
    QFETCH(int, type);
    QFETCH(int, count);
    const QString outOfTurn = QStringLiteral("вне очереди");
    const int linesBefore = m_tree.logText().count(outOfTurn);

    std::unique_ptr<CSecurityTestClient> client;
    if (ready) {
        client = readyClient();
    } else {
        client = std::make_unique<CSecurityTestClient>();
        QVERIFY(client->connectTo(m_port));
        QVERIFY(client->receive());
        CPacketIpcSecurityVersion version;
        version.version = 7;
        client->send(version);
        QVERIFY(client->receive());
    }
    QVERIFY(client);
    CPacketRemoveFile request;
    request.path = dataPath(QStringLiteral("0/missing"));
    CPacketIpcSecurityHello hello;
    hello.launchDir = m_tree.binDir();
    CPacketIpcSecurityVersion version;
    version.version = 7;
    const CIpcPacket& packet = type == 6 ? static_cast<const CIpcPacket&>(request)
                             : type == 1 ? static_cast<const CIpcPacket&>(hello)
                                         : static_cast<const CIpcPacket&>(version);
    client->sendRaw(CIpcProtocol::toByteArray(packet).repeated(count));
    QVERIFY(client->waitForDisconnect());
    QCOMPARE(m_tree.logText().count(outOfTurn) - linesBefore, 1);
}

// A client that never answers the challenge would hold a daemon thread for good.
void tst_SecurityProtocol::silentClientIsLetGo()
{
    CSecurityTestClient client;
    QVERIFY(client.connectTo(m_port));
    QVERIFY(!client.waitForDisconnect(500));
    QVERIFY(client.waitForDisconnect(3000));
}

// Packets in turn but slow: the deadline runs from the connection, not the last packet.
void tst_SecurityProtocol::handshakeDeadlineIsNotExtended()
{
    CSecurityTestClient client;
    QVERIFY(client.connectTo(m_port));
    QVERIFY(client.receive());
    QVERIFY(!client.waitForDisconnect(600));
    CPacketIpcSecurityVersion version;
    version.version = 7;
    client.send(version);
    std::unique_ptr<CIpcPacket> challenge = client.receive();
    QVERIFY(challenge && challenge->type() == 12);
    client.waitForDisconnect(600);
    CPacketSecurityProtectResponse answer;
    answer.key = CIpcProtocol::protectHash(static_cast<CPacketSecurityProtectRequest*>(challenge.get())->key);
    client.send(answer);
    CPacketIpcSecurityHello hello;
    hello.launchDir = m_tree.binDir();
    client.send(hello);
    CPacketRemoveFile request;
    request.path = dataPath(QStringLiteral("0/missing"));
    client.send(request);
    QVERIFY(client.waitForDisconnect());
    QVERIFY(!client.receive(0));
}

void tst_SecurityProtocol::largeFrameBeforeHello_data()
{
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<bool>("closed");

    QTest::newRow("64 KiB") << 64 * 1024 << false;
    QTest::newRow("64 KiB and one byte") << 64 * 1024 + 1 << true;
    QTest::newRow("16 MiB") << 16 * 1024 * 1024 << true;
}

// A version packet padded to the size: the daemon answers it with the challenge only
// when it took the frame at all.
void tst_SecurityProtocol::largeFrameBeforeHello()
{
    QFETCH(int, bodySize);
    QFETCH(bool, closed);
    CSecurityTestClient client;
    QVERIFY(client.connectTo(m_port));
    QVERIFY(client.receive());
    CPacketIpcSecurityVersion version;
    version.version = 7;
    QByteArray frame = CIpcProtocol::toByteArray(version);
    frame.append(QByteArray(bodySize - (frame.size() - 4), '\0'));
    qToBigEndian<quint32>(quint32(bodySize), frame.data());
    client.sendRaw(frame);
    std::unique_ptr<CIpcPacket> answer = client.receive();
    QCOMPARE(!answer, closed);
    QCOMPARE(client.waitForDisconnect(closed ? CSecurityTestClient::WaitMs : 100), closed);
}

void tst_SecurityProtocol::fileRequests()
{
    std::unique_ptr<CSecurityTestClient> client = readyClient();
    QVERIFY(client);
    CPacketFile file;
    file.path = dataPath(QStringLiteral("0/new/folder/a.txt"));
    file.contents = "первый";
    QCOMPARE(client->request(file), QString());
    file.contents = "второй";
    QCOMPARE(client->request(file), QString());
    QFile written(file.path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), file.contents);
    QVERIFY(!QFile::exists(file.path + QStringLiteral(".new")));
    QVERIFY(!QFile::exists(file.path + QStringLiteral(".old")));

    CPacketFile settingsFile;
    settingsFile.path = m_tree.path(QStringLiteral("settings/channelIp.conf"));
    QCOMPARE(client->request(settingsFile), QString());

    CPacketRemoveFile remove;
    remove.path = file.path;
    QCOMPARE(client->request(remove), QString());
    QVERIFY(!QFile::exists(file.path));
    QCOMPARE(client->request(remove), QString());

    CPacketRemoveDir removeDir;
    removeDir.path = dataPath(QStringLiteral("0/new"));
    QCOMPARE(client->request(removeDir), QString());
    QVERIFY(!QDir(removeDir.path).exists());
    QCOMPARE(client->request(removeDir), QString());
}

void tst_SecurityProtocol::pathRequestsOutsideTheTreeAreRefused_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("error");

    QTest::newRow("empty") << QString() << QStringLiteral("Не указан путь");
    QTest::newRow("root") << QStringLiteral("/") << Denied;
    QTest::newRow("relative") << QStringLiteral("data/0/x") << Denied;
    QTest::newRow("outside the tree") << m_tree.path(QStringLiteral("outside/victim")) << Denied;
    QTest::newRow("another level") << dataPath(QStringLiteral("1/x")) << Denied;
    QTest::newRow("the level folder itself") << dataPath(QStringLiteral("0")) << Denied;
    QTest::newRow("..") << dataPath(QStringLiteral("0/../../outside/victim")) << Denied;
    QTest::newRow("link as the target") << dataPath(QStringLiteral("0/link")) << Denied;
    QTest::newRow("through a linked folder") << dataPath(QStringLiteral("0/folderlink/victim")) << Denied;
    QTest::newRow("IPC key") << m_tree.path(QStringLiteral("settings/ipc.key")) << Denied;
    QTest::newRow("below settings") << m_tree.path(QStringLiteral("settings/sub/x")) << Denied;
    QTest::newRow("NUL cutting the IPC key's name short")
        << m_tree.path(QStringLiteral("settings/ipc.key")) + QChar(0) + QStringLiteral("x") << Denied;
    QTest::newRow("control character") << dataPath(QStringLiteral("0/a\x01b")) << Denied;
}

// Every path request is refused alike, and the planted victim outside survives.
void tst_SecurityProtocol::pathRequestsOutsideTheTreeAreRefused()
{
    QFETCH(QString, path);
    QFETCH(QString, error);
    const QString victim = m_tree.path(QStringLiteral("outside/victim"));
    QVERIFY(QDir().mkpath(QFileInfo(victim).absolutePath()));
    QFile victimFile(victim);
    QVERIFY(victimFile.open(QIODevice::WriteOnly));
    victimFile.write("keep");
    victimFile.close();
    QFile::link(victim, dataPath(QStringLiteral("0/link")));
    QFile::link(m_tree.path(QStringLiteral("outside")), dataPath(QStringLiteral("0/folderlink")));
    QFile::link(m_tree.path(QStringLiteral("outside")), dataPath(QStringLiteral("1")));

    std::unique_ptr<CSecurityTestClient> client = readyClient();
    QVERIFY(client);
    CPacketFile write;
    write.path = path;
    write.contents = "overwritten";
    CPacketRemoveFile removeFile;
    removeFile.path = path;
    CPacketRemoveDir removeDir;
    removeDir.path = path;
    for (const CIpcPacket* request : std::initializer_list<const CIpcPacket*> { &write, &removeFile, &removeDir }) {
        const QString result = client->request(*request);
        QVERIFY2(result.startsWith(error), qPrintable(QString::number(request->type()) + QLatin1Char(' ') + result));
    }
    QVERIFY(victimFile.open(QIODevice::ReadOnly));
    QCOMPARE(victimFile.readAll(), QByteArray("keep"));
    QVERIFY(QFileInfo(dataPath(QStringLiteral("0"))).isDir());
    QVERIFY(QFileInfo(m_tree.path(QStringLiteral("settings/ipc.key"))).isFile());
}

// A level user swaps a folder being removed for a link to another folder: root must
// empty nothing outside the tree, however the swaps fall.
void tst_SecurityProtocol::removalNeverFollowsASwappedLink()
{
    const QString victim = m_tree.path(QStringLiteral("outside/kept"));
    QVERIFY(QDir().mkpath(victim));
    for (int i = 0; i < 10; ++i)
        touch(victim + QStringLiteral("/v%1").arg(i));
    std::unique_ptr<CSecurityTestClient> client = readyClient();
    QVERIFY(client);
    const QString top = dataPath(QStringLiteral("0/removed"));
    for (int round = 0; round < 20; ++round) {
        QVERIFY(QDir().mkpath(top + QStringLiteral("/sub")));
        for (int i = 0; i < 100; ++i)
            touch(top + QStringLiteral("/sub/f%1").arg(i));
        QVERIFY(QFile::link(victim, top + QStringLiteral("/swap")));
        CSwapThread swapper(CSwapThread::exchange(top + QStringLiteral("/sub"), top + QStringLiteral("/swap")));
        CPacketRemoveDir request;
        request.path = top;
        client->request(request);
        swapper.stop();
        QCOMPARE(QDir(victim).entryList(QDir::Files).size(), 10);
        // The link is under either name, or root has unlinked it: no removal below may
        // reach the victim through it.
        QFile::remove(top + QStringLiteral("/swap"));
        QFile::remove(top + QStringLiteral("/sub"));
        QVERIFY(!QFileInfo::exists(top) || QDir(top).removeRecursively());
        QCOMPARE(QDir(victim).entryList(QDir::Files).size(), 10);
    }
}

// A level user swaps a folder on the way to a new file for a link to root's folder:
// root must make and change no folder there, however the swaps fall.
void tst_SecurityProtocol::folderMakingNeverFollowsASwappedLink()
{
    const QString victim = m_tree.path(QStringLiteral("outside/parent/d"));
    QVERIFY(QDir().mkpath(victim));
    QVERIFY(::chmod(QFile::encodeName(victim).constData(), 0755) == 0);
    const QString real = dataPath(QStringLiteral("0/s"));
    const QString link = dataPath(QStringLiteral("0/l"));
    QVERIFY(QDir().mkpath(real));
    QVERIFY(QFile::link(m_tree.path(QStringLiteral("outside/parent")), link));
    std::unique_ptr<CSecurityTestClient> client = readyClient();
    QVERIFY(client);
    for (int attempt = 0; attempt < 300; ++attempt) {
        CSwapThread swapper(CSwapThread::exchange(real, link));
        CPacketFile request;
        request.path = real + QStringLiteral("/d/made.txt");
        request.contents = "x";
        client->request(request);
        swapper.stop();
        struct stat info {};
        QVERIFY(::stat(QFile::encodeName(victim).constData(), &info) == 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0755));
        QCOMPARE(QDir(victim).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
        const QString folder = QFileInfo(real).isSymLink() ? link : real;
        QVERIFY(QDir(folder + QStringLiteral("/d")).removeRecursively());
    }
}

void tst_SecurityProtocol::accessCheckProbes_data()
{
    QTest::addColumn<bool>("removal");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QString>("refusal"); // the start of the answer to a refused request

    // The client (root) works at level 0; levels 2 and 3 are another level's.
    QTest::newRow("probe in its own level") << false << "0/log/textRead.txt" << QByteArray("text") << true << QString();
    QTest::newRow("removal of a probe in its own level") << true << "0/log/textWrite.txt" << QByteArray() << true << QString();
    QTest::newRow("probe in another level's folder") << false << "2/textRead.txt" << QByteArray("text") << false << QString();
    QTest::newRow("probe in another level's output folder")
        << false << "2/messages/output/textRead.txt" << QByteArray("text") << false << QString();
    QTest::newRow("probe in another level's task folder")
        << false << "3/tasks/toInterface/textRead.txt" << QByteArray("text") << false << QString();
    QTest::newRow("removal of the read probe") << true << "2/log/textRead.txt" << QByteArray() << false << QString();
    QTest::newRow("removal of the write probe") << true << "3/tasks/toInterface/textWrite.txt" << QByteArray() << false << QString();
    QTest::newRow("other name") << false << "2/log/textWrite.txt" << QByteArray("text") << false << QString();
    QTest::newRow("other contents") << false << "2/log/textRead.txt" << QByteArray("text\n") << false << QString();
    QTest::newRow("removal of another file") << true << "2/log/ormixGuard.log" << QByteArray() << false << QString();
    QTest::newRow("transit folder") << false << "2/messages/transit/textRead.txt" << QByteArray("text") << false << QString();
    QTest::newRow("message folder below a probe folder")
        << false << "2/messages/input/00000001/textRead.txt" << QByteArray("text") << false << QString();
    QTest::newRow("missing probe folder is not made")
        << false << "3/messages/incomplete/textRead.txt" << QByteArray("text") << false << QString();
    QTest::newRow("..") << false << "2/messages/../log/textRead.txt" << QByteArray("text") << false << QString();
    QTest::newRow(".") << false << "2/./log/textRead.txt" << QByteArray("text") << false << QString();
    QTest::newRow("probe folder linked outside") << false << "3/log/textRead.txt" << QByteArray("text") << false << QString();
    QTest::newRow("removal through a folder linked outside") << true << "3/log/textWrite.txt" << QByteArray() << false << QString();
    QTest::newRow("probe folder linked to another probe folder")
        << false << "3/messages/draft/textRead.txt" << QByteArray("text") << false << QString();
    QTest::newRow("probe file is a link") << false << "2/tasks/textRead.txt" << QByteArray("text") << false << QString();
    QTest::newRow("removal of a probe that is a link") << true << "2/tasks/textRead.txt" << QByteArray() << false << QString();
}

// The access check's probes have no road of their own: made and removed in the
// client's own level as any file is, refused in every other level's folders whatever
// their name, content or way there; nothing through a link.
void tst_SecurityProtocol::accessCheckProbes()
{
    QFETCH(bool, removal);
    QFETCH(QString, path);
    QFETCH(QByteArray, contents);
    QFETCH(bool, allowed);
    QFETCH(QString, refusal);
    if (refusal.isEmpty())
        refusal = Denied;

    const QString outside = m_tree.path(QStringLiteral("outside"));
    for (const char* folder : { "0/log", "2/log", "2/tasks", "2/messages/output", "2/messages/transit", "2/messages/input/00000001",
                                "3/tasks/toInterface", "3/messages/input" })
        QVERIFY(QDir().mkpath(dataPath(QLatin1String(folder))));
    QVERIFY(QDir().mkpath(outside));
    // The daemon logs a root client's work at the highest level, into its log folder.
    QDir(dataPath(QStringLiteral("3/log"))).removeRecursively();
    QFile::link(outside, dataPath(QStringLiteral("3/log")));
    QFile::link(dataPath(QStringLiteral("3/messages/input")), dataPath(QStringLiteral("3/messages/draft")));
    QFile::link(outside + QStringLiteral("/textRead.txt"), dataPath(QStringLiteral("2/tasks/textRead.txt")));
    QVERIFY(::chmod(QFile::encodeName(dataPath(QStringLiteral("2/messages/output"))).constData(), 0750) == 0);
    const QString target = dataPath(path);
    const QString realTarget = QFileInfo(QFileInfo(target).absolutePath()).canonicalFilePath() + QLatin1Char('/')
        + QFileInfo(target).fileName();
    const QStringList victims { outside + QStringLiteral("/textRead.txt"), outside + QStringLiteral("/textWrite.txt"),
                                dataPath(QStringLiteral("3/messages/input/textRead.txt")) };
    for (const QString& victim : victims) {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep");
    }
    // Made for a removal here, and taken away again when it stays.
    const bool made = removal && !QFileInfo::exists(target);
    if (made) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    std::unique_ptr<CSecurityTestClient> client = readyClient();
    QVERIFY(client);
    QString result;
    if (removal) {
        CPacketRemoveFile request;
        request.path = target;
        result = client->request(request);
    } else {
        CPacketFile request;
        request.path = target;
        request.contents = contents;
        result = client->request(request);
    }
    QVERIFY2(allowed ? result.isEmpty() : result.startsWith(refusal), qPrintable(result));
    for (const QString& victim : victims) {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep"));
    }
    if (removal) {
        QCOMPARE(QFileInfo::exists(realTarget), !allowed);
        if (path.startsWith(QLatin1String("2/tasks/")))
            QVERIFY(QFileInfo(target).isSymLink());
        if (made)
            QFile::remove(target);
        return;
    }
    if (!allowed) {
        if (!victims.contains(realTarget) && !QFileInfo(target).isSymLink())
            QVERIFY(!QFileInfo::exists(realTarget));
        // Nor a folder on the way in another level's tree.
        QVERIFY(!QFileInfo::exists(dataPath(QStringLiteral("3/messages/incomplete"))));
        return;
    }
    // The client's own file, as any it has written.
    QFile written(target);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("text"));
    struct stat probe;
    QVERIFY(::stat(QFile::encodeName(target).constData(), &probe) == 0);
    QCOMPARE(probe.st_uid, uid_t(0));
    QCOMPARE(probe.st_mode & S_IWOTH, mode_t(0));
    QVERIFY(QFile::remove(target));
}

void tst_SecurityProtocol::serviceControl_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("start");
    QTest::addColumn<bool>("activeBefore");
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("activeAfter");

    QTest::newRow("start a stopped service") << "ormixRelay" << true << false << QString() << true;
    QTest::newRow("start a running service") << "ormixRelay" << true << true << QString() << true;
    QTest::newRow("stop a running service") << "ormixRelay" << false << true << QString() << false;
    QTest::newRow("stop a stopped service")
        << "ormixRelay" << false << false << QStringLiteral("Не удалось остановить службу. Служба не запущена (inactive).") << false;
    QTest::newRow("service not installed")
        << "ormixGuard" << true << false << QStringLiteral("Не удалось найти службу 'ormixGuard'. Unit ormixGuard.service not found.") << false;
    QTest::newRow("foreign service") << "ssh" << false << true << QStringLiteral("Управление службой 'ssh' запрещено") << true;
}

void tst_SecurityProtocol::serviceControl()
{
    QFETCH(QString, name);
    QFETCH(bool, start);
    QFETCH(bool, activeBefore);
    QFETCH(QString, result);
    QFETCH(bool, activeAfter);

    m_services->clear();
    if (name != QLatin1String("ormixGuard"))
        m_services->setService(name, activeBefore);
    std::unique_ptr<CSecurityTestClient> client = readyClient();
    QVERIFY(client);
    CPacketDaemonControl request;
    request.serviceName = name;
    request.start = start;
    QCOMPARE(client->request(request), result);
    QCOMPARE(m_services->isActive(name), activeAfter);
}

void tst_SecurityProtocol::journalStatuses_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("statuses");

    const QString failed = QStringLiteral("Не удалось добавить статус сообщения в журнал т.к. ");
    QTest::newRow("input row") << "inputMessages" << 0 << QString() << "old new";
    QTest::newRow("transit row") << "transitMessages" << 0 << QString() << "old new";
    QTest::newRow("output receiver row") << "" << 0 << QString() << "old new";
    QTest::newRow("table with SQL in it")
        << "inputMessages SET statuses = 'x' --" << 0
        << failed + QStringLiteral("недопустимая таблица журнала 'inputMessages SET statuses = 'x' --'") << "old";
    QTest::newRow("level 7") << "inputMessages" << 7 << failed + QStringLiteral("недопустимый уровень секретности 7") << "old";
    QTest::newRow("journal not made")
        << "inputMessages" << 2 << failed + QStringLiteral("журнал %1 не найден").arg(Global::journalsFilePath(2)) << "old";
}

void tst_SecurityProtocol::journalStatuses()
{
    QFETCH(QString, table);
    QFETCH(int, level);
    QFETCH(QString, result);
    QFETCH(QString, statuses);

    const QString journal = Global::journalsFilePath(0);
    QFile::remove(journal);
    QVERIFY(makeTestJournal(journal));

    std::unique_ptr<CSecurityTestClient> client = readyClient();
    QVERIFY(client);
    if (table.isEmpty()) {
        CPacketJournalOutputMessageStatus request;
        request.level = level;
        request.messageId = QStringLiteral("m1");
        request.receiver = QStringLiteral("r1");
        request.lastStatus = QStringLiteral("n");
        request.status = QStringLiteral(" new");
        QCOMPARE(client->request(request), result);
        table = QStringLiteral("outputMessages");
    } else {
        CPacketJournalMessageStatus request;
        request.tableName = table;
        request.level = level;
        request.messageId = QStringLiteral("m1");
        request.lastStatus = QStringLiteral("n");
        request.status = QStringLiteral(" new");
        QCOMPARE(client->request(request), result);
        request.messageId = QStringLiteral("nobody");
        if (result.isEmpty())
            QCOMPARE(client->request(request), QString());
    }
    QVERIFY(!QFile::exists(Global::journalsFilePath(2)));
    const QString tableName = table.startsWith(QLatin1String("inputMessages")) ? QStringLiteral("inputMessages") : table;
    QCOMPARE(testJournalStatuses(journal, tableName), statuses);
}

void tst_SecurityProtocol::settingsReachTheirFileBySyncOrStop()
{
    std::unique_ptr<CSecurityTestClient> client = readyClient();
    QVERIFY(client);
    CPacketSync sync;
    sync.ui = false;
    QCOMPARE(client->request(sync), QString());
    QVERIFY(!QFile::exists(Global::generalSettingsFilePath()));

    CPacketSetSetting set;
    set.ui = true;
    set.key = QStringLiteral("COrmixNotificationWindow/size");
    set.value = QSize(640, 80);
    client->send(set);
    set.ui = false;
    set.key = QStringLiteral("autoDeleteLogs");
    set.value = 1;
    client->send(set);
    // The window's size is the user's own: the interface's file keeps nothing.
    sync.ui = true;
    QCOMPARE(client->request(sync), QString());
    QVERIFY(!QFile::exists(Global::settingsDir().absoluteFilePath(QStringLiteral("ui.ini"))));

    // No sync for the general file: the daemon's stop writes it.
    client.reset();
    m_daemon->stop();
    QCOMPARE(QSettings(Global::generalSettingsFilePath(), QSettings::IniFormat).value(QStringLiteral("autoDeleteLogs")).toInt(), 7);
}

QTEST_GUILESS_MAIN(tst_SecurityProtocol)
#include "tst_securityprotocol.moc"
