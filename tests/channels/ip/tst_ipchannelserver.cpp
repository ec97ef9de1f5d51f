// The IP channel server with real loopback connections between two servers of the
// plug-in, each running the test protocol: calls both ways, failed and cancelled
// calls, reuse of threads and connection ids, the limits on incoming connections,
// accept errors, settings reloads and the stop; and the channel of one connection,
// which believes a peer to be an abonent only from that abonent's address.
//
// Both servers link the plug-in's library into this process, so they share its one
// channel settings record: each listens on the port the record held when it started.
#include "abonentipsettings.h"
#include "cchannelserver.h"
#include "channelipsettings.h"
#include "cipchannel.h"
#include "ciptesthost.h"
#include "ctestinstallation.h"
#include "freeport.h"
#include "linknetsettings.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs two CIpTestHost servers against each other over loopback, and also drives them with bare
// QTcpSocket clients and a lone CIpChannel, then checks the event strings, channel-state lines,
// work log and installation log they leave. initTestCase writes the shared timeouts and caps once,
// and init clears the protocol's static counters before each test. startHost must write
// channelIp.conf before it constructs a host, because the host reads that file as it starts.
// CBlackHole provokes a connect that hangs, and CDescriptorLimit provokes an accept that fails.
// The values below are milliseconds, except the two caps.
const int ConnectTimeout = 500;
const int IdentifyTimeout = 1000;
const int StopTimeout = 1000;
// Cap on connections that have not yet introduced themselves: of five silent sockets, only the
// newest three stay open in silentConnectionsGiveWayToSpeakingPeer.
const int MaxUnidentified = 3;
// Cap on places held by introduced peers; introducedConnectionsAreCapped fills all five and is
// refused on the sixth.
const int MaxIncoming = 5;
// Upper bound for every QTRY and socket wait; passing checks return as soon as they hold.
const int Wait = 10000;

// Serialized abonent record, as connectToAbonent and mayBeAbonent take it; the address defaults to
// loopback, where every server here listens.
QByteArray abonentBlob(int port, const QString& address = QStringLiteral("127.0.0.1"))
{
    AbonentIpSettings abonent;
    abonent.address = address;
    abonent.port = port;
    return abonent.toByteArray();
}

// With stayOpen false, each call in loopbackCallsBothWays ends by itself with a "disconnected …
// useful" event; the default keeps connections up until something closes them.
CIpTestProtocolConfig peer(const QString& name, bool stayOpen = true)
{
    CIpTestProtocolConfig config;
    config.name = name;
    config.stayOpen = stayOpen;
    return config;
}

bool containsLine(const QStringList& lines, const QString& line)
{
    return lines.contains(line);
}

int countLines(const QString& text, const QString& part)
{
    return text.count(part);
}

// A port whose listen queue is full: a connect to it neither succeeds nor fails
// until the caller gives up.
class CBlackHole
{
public:
    CBlackHole()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initialised, so port 0 asks the system for any free port, which getsockname then
        // reads back.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 0);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // A backlog of 0 plus these two queued connects fill the listen queue, so a later connect
        // gets no answer; the short 200 ms wait keeps a filler that never completes from stalling
        // construction.
        for (auto& filler : m_fillers) {
            filler.connectToHost(QHostAddress::LocalHost, quint16(m_port));
            filler.waitForConnected(200);
        }
    }
    // The fillers are members, so they are destroyed only after this body has closed the listening
    // descriptor.
    ~CBlackHole() { ::close(m_fd); }

    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    QTcpSocket m_fillers[2];
};

// Lets the process open only one more descriptor while it lives.
class CDescriptorLimit
{
public:
    // Opening /dev/null returns the lowest free descriptor number; a soft limit one above it lets
    // exactly that one descriptor be opened. Example: if 12 is the lowest free, the limit becomes
    // 13, and only descriptor 12 can still be opened. The hard limit is copied unchanged from
    // m_saved.
    CDescriptorLimit()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        const int lowestFree = ::open("/dev/null", O_RDONLY);
        ::close(lowestFree);
        rlimit limit = m_saved;
        limit.rlim_cur = rlim_t(lowestFree + 1);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~CDescriptorLimit() { restore(); }
    void restore() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

private:
    // The limits in force before construction, restored by the destructor.
    rlimit m_saved {};
};

} // namespace

class TestIpChannelServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void loopbackCallsBothWays();
    void callFailures_data();
    void callFailures();
    void stopDuringConnect();
    void callAnsweredUnderAnotherName();
    void threadsAndIdsAreReused();
    void incomingCountTowardsFreeChannels();
    void identifiedCallsInAreNeverRefused();
    void silentConnectionsGiveWayToSpeakingPeer();
    void introducedConnectionsAreCapped();
    void acceptErrorResumes();
    void settingsReloadWhileConnected();
    void blockSizeClampedOnLoad_data();
    void blockSizeClampedOnLoad();
    void listenPortInUse();
    void stopEndsStuckConnection();
    void channelReadWriteAndFreeSpace();
    void channelBoundsWhatItReadsAhead();
    void peerIsTheAbonentOnlyFromItsAddress_data();
    void peerIsTheAbonentOnlyFromItsAddress();

private:
    // Writes "channelIp.conf" and starts a server that reads it.
    std::unique_ptr<CIpTestHost> startHost(const CIpTestProtocolConfig& config, int port, int maxChannels = 10,
                                           int blockSizeKb = 64);
    void writeChannelSettings(int port, int maxChannels = 10, int blockSizeKb = 64);

    // One installation for the whole run; every test reads its settings, its log text and the
    // channel file under it.
    CTestInstallation m_installation;
};

// Runs once before all tests; the loopback listen address makes both servers and the raw clients
// meet on 127.0.0.1.
void TestIpChannelServer::initTestCase()
{
    QVERIFY(m_installation.isValid());
    m_installation.writeSetting(QStringLiteral("Details/linkNetListenAddress"), QStringLiteral("127.0.0.1"));
    m_installation.writeSetting(QStringLiteral("Details/linkNetConnectTimeout"), ConnectTimeout);
    m_installation.writeSetting(QStringLiteral("Details/linkNetIdentifyTimeout"), IdentifyTimeout);
    m_installation.writeSetting(QStringLiteral("Details/transportServerThreadStopTimeout"), StopTimeout);
    m_installation.writeSetting(QStringLiteral("Details/linkNetMaxUnidentifiedConnections"), MaxUnidentified);
    m_installation.writeSetting(QStringLiteral("Details/linkNetMaxIncomingConnections"), MaxIncoming);
}

void TestIpChannelServer::init()
{
    // receivedPayload and arrivals are static and summed over both hosts, so they would carry over
    // from earlier tests without this reset.
    CIpTestProtocol::resetCounts();
}

// Truncate, so that a shorter record leaves no tail of an earlier, longer one. QVERIFY returning
// early works here only because the function returns void.
void TestIpChannelServer::writeChannelSettings(int port, int maxChannels, int blockSizeKb)
{
    ChannelIpSettings settings;
    settings.port = port;
    settings.maxChannels = maxChannels;
    settings.blockSizeKb = blockSizeKb;
    QFile file(m_installation.path(QStringLiteral("settings/channelIp.conf")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(settings.toByteArray());
}

// The second startHost in a test overwrites the file, and the two hosts share one record, so each
// host keeps the port that was written just before it started.
std::unique_ptr<CIpTestHost> TestIpChannelServer::startHost(const CIpTestProtocolConfig& config, int port,
                                                            int maxChannels, int blockSizeKb)
{
    writeChannelSettings(port, maxChannels, blockSizeKb);
    auto host = std::make_unique<CIpTestHost>(config);
    host->start();
    return host;
}

void TestIpChannelServer::loopbackCallsBothWays()
{
    const int portA = freePort();
    const int portB = freePort();
    CIpTestProtocolConfig alpha = peer(QStringLiteral("Альфа"), false);
    // Different sizes in each direction, so the shared total of 200000 + 300000 = 500000 proves
    // that both payloads arrived.
    alpha.payloadBytes = 200000;
    CIpTestProtocolConfig beta = peer(QStringLiteral("Бета"), false);
    beta.payloadBytes = 300000;
    auto a = startHost(alpha, portA);
    auto b = startHost(beta, portB);
    QCOMPARE(a->groupState(), QStringLiteral("Работает"));
    QCOMPARE(b->groupState(), QStringLiteral("Работает"));

    a->connectToAbonent(QStringLiteral("Бета"), abonentBlob(portB));
    // Each side numbers its first connection 1, whichever side placed the call.
    QTRY_COMPARE_WITH_TIMEOUT(a->events(), QStringList({ "connected Бета 1", "disconnected Бета 1 useful" }), Wait);
    QTRY_COMPARE_WITH_TIMEOUT(b->events(), QStringList({ "connected Альфа 1", "disconnected Альфа 1 useful" }), Wait);
    QCOMPARE(CIpTestProtocol::receivedPayload(), 500000);
    // Each side's protocol hears of the bytes as they come, not only at its ticks.
    QVERIFY(CIpTestProtocol::arrivals() >= 2);
    // Strictly greater than the payload, because the channel counts the protocol's other bytes as
    // well.
    QVERIFY(a->channelsState().bytesOut() > 200000);
    QVERIFY(a->channelsState().bytesIn() > 300000);
    // Rows leave the channel state once their connections have ended.
    QTRY_COMPARE(a->channelsState().lines(), QStringList());
    QTRY_COMPARE(b->channelsState().lines(), QStringList());

    const QStringList aLog = a->workLog().lines();
    const QString target = QStringLiteral("127.0.0.1:%1").arg(portB);
    QVERIFY(containsLine(aLog, QStringLiteral("0|IP-канал 1|Вызываем абонента 'Бета' (%1)").arg(target)));
    QVERIFY(containsLine(aLog, QStringLiteral("0|IP-канал 1|Установлено соединение с %1").arg(target)));
    QVERIFY(containsLine(aLog, QStringLiteral("0|IP-канал 1|Установлено соединение с 'Бета'")));
    QVERIFY(containsLine(aLog, QStringLiteral("0|IP-канал 1|Потеряно соединение с абонентом 'Бета'")));
    QVERIFY(containsLine(b->workLog().lines(), QStringLiteral("0|IP-канал 1|Входящее соединение от 127.0.0.1")));

    // The other way round, on the same (now finished) threads.
    b->connectToAbonent(QStringLiteral("Альфа"), abonentBlob(portA));
    // mid(2) skips the two events of the first call; the second round again uses connection id 1.
    QTRY_COMPARE_WITH_TIMEOUT(b->events().mid(2), QStringList({ "connected Альфа 1", "disconnected Альфа 1 useful" }), Wait);
    QTRY_COMPARE_WITH_TIMEOUT(a->events().mid(2), QStringList({ "connected Бета 1", "disconnected Бета 1 useful" }), Wait);
    // Two rounds of 500000 each.
    QCOMPARE(CIpTestProtocol::receivedPayload(), 1000000);

    QVERIFY(a->stop());
    QCOMPARE(a->groupState(), QStringLiteral("Выключен"));
    QVERIFY(containsLine(a->workLog().lines(), QStringLiteral("0|IP-канал|Остановка")));
}

void TestIpChannelServer::callFailures_data()
{
    // kind indexes the blobs array in callFailures; an empty logLine selects the socket-error
    // checks.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("nothing listens") << 0 << QString();
    QTest::newRow("no answer within the connect time-out") << 1 << QString();
    QTest::newRow("damaged abonent record") << 2
        << QStringLiteral("Невозможно вызвать абонента 'Бета' т.к. настройки не верны. Данные повреждены");
    QTest::newRow("abonent record of another version") << 3
        << QStringLiteral("Невозможно вызвать абонента 'Бета' т.к. настройки не верны. Версия настроек 3 не совпадает с текущей 2");
}

void TestIpChannelServer::callFailures()
{
    QFETCH(int, kind);
    QFETCH(QString, logLine);

    auto a = startHost(peer(QStringLiteral("Альфа")), freePort());
    CBlackHole blackHole;
    // In kind order: a free port with no listener, the black hole, then two malformed records.
    const QByteArray blobs[] = { abonentBlob(freePort()), abonentBlob(blackHole.port()),
                                 QByteArray::fromHex("000000020000"), QByteArray::fromHex("00000003ffffffff00004651") };
    a->connectToAbonent(QStringLiteral("Бета"), blobs[kind]);
    // Every kind ends in a single notConnected event, with no connected event before it.
    QTRY_COMPARE_WITH_TIMEOUT(a->events(), QStringList({ "notConnected Бета" }), Wait);
    QTRY_COMPARE(a->channelsState().lines(), QStringList());

    if (!logLine.isEmpty()) {
        QVERIFY(m_installation.logText().contains(logLine));
        return;
    }
    // Refused by the system, or given up by the connect wait while still connecting.
    const QAbstractSocket::SocketError error = kind == 1 ? QAbstractSocket::UnknownSocketError
                                                         : QAbstractSocket::ConnectionRefusedError;
    QVERIFY(m_installation.logText().contains(QStringLiteral("Не удалось установить соединение с 'Бета': %1.").arg(int(error))));
    const QString prefix = QStringLiteral("0|IP-канал 1|Не удалось установить соединение с 'Бета'. ");
    const QStringList failures = a->workLog().lines().filter(prefix);
    // Exactly one work-log line, and it carries a reason after the prefix.
    QCOMPARE(failures.size(), 1);
    QVERIFY(failures.first().size() > prefix.size());
}

void TestIpChannelServer::stopDuringConnect()
{
    auto a = startHost(peer(QStringLiteral("Альфа")), freePort());
    CBlackHole blackHole;
    a->connectToAbonent(QStringLiteral("Бета"), abonentBlob(blackHole.port()));
    // Id -1 selects by name, and the lower-case name still finds the call placed as "Бета".
    a->disconnectFromAbonent(QStringLiteral("бета"), -1);
    const QString cancelled = QStringLiteral("0|Вызов отменен|Вызываем абонента 'Бета' (127.0.0.1:%1)").arg(blackHole.port());
    QTRY_VERIFY(containsLine(a->workLog().lines(), cancelled));
    QTRY_COMPARE(a->channelsState().lines(), QStringList());
    // Waits past the connect timeout, to show that a cancelled call produces no late notConnected
    // event.
    QTest::qWait(ConnectTimeout + 200);
    QCOMPARE(a->events(), QStringList());
}

void TestIpChannelServer::callAnsweredUnderAnotherName()
{
    const int portB = freePort();
    auto b = startHost(peer(QStringLiteral("Гамма"), false), portB);
    CIpTestProtocolConfig unconfirmed = peer(QStringLiteral("Альфа"), false);
    unconfirmed.announce = false;
    auto a = startHost(unconfirmed, freePort());
    a->connectToAbonent(QStringLiteral("Бета"), abonentBlob(portB));
    // A calls "Бета", but the peer answers as "Гамма": the call itself fails, and the connection
    // that was made ends as useless.
    QTRY_COMPARE_WITH_TIMEOUT(a->events(), QStringList({ "notConnected Бета", "disconnected Гамма 1 useless" }), Wait);
    QVERIFY(containsLine(a->workLog().lines(), QStringLiteral("0|IP-канал 1|Не удалось установить соединение с 'Бета'")));
}

void TestIpChannelServer::threadsAndIdsAreReused()
{
    const int portB = freePort();
    auto b = startHost(peer(QStringLiteral("Бета")), portB);
    auto a = startHost(peer(QStringLiteral("Альфа")), freePort());
    // Three calls in a row; their connections finish in any order, so the events are sorted before
    // the comparison.
    for (int i = 0; i < 3; ++i)
        a->connectToAbonent(QStringLiteral("Бета"), abonentBlob(portB));
    QTRY_COMPARE_WITH_TIMEOUT(a->events().size(), 3, Wait);
    QStringList connected = a->events();
    connected.sort();
    QCOMPARE(connected, QStringList({ "connected Бета 1", "connected Бета 2", "connected Бета 3" }));

    // By id, then by name: the name must pass over the finished thread 1, which still
    // remembers the same abonent, and stop the running thread 2.
    a->disconnectFromAbonent(QStringLiteral("Бета"), 1);
    QTRY_COMPARE(a->events().mid(3), QStringList({ "disconnected Бета 1 useless" }));
    // The name differs in case and has a trailing "!", yet the expected event shows that thread 2
    // is stopped.
    a->disconnectFromAbonent(QStringLiteral("БЕТА!"), -1);
    QTRY_COMPARE(a->events().mid(4), QStringList({ "disconnected Бета 2 useless" }));

    // After ids 1 and 2 end, each new call takes the lowest free id, so they come back as 1 and
    // then 2.
    a->connectToAbonent(QStringLiteral("Бета"), abonentBlob(portB));
    QTRY_COMPARE(a->events().mid(5), QStringList({ "connected Бета 1" }));
    a->connectToAbonent(QStringLiteral("Бета"), abonentBlob(portB));
    QTRY_COMPARE(a->events().mid(6), QStringList({ "connected Бета 2" }));
    // The rows for 1 and 2 appear after the still-running 3, in the order they were connected
    // again.
    QTRY_COMPARE(a->channelsState().lines(), QStringList({ "IP-канал 3: Установлено соединение с 'Бета'",
                                                           "IP-канал 1: Установлено соединение с 'Бета'",
                                                           "IP-канал 2: Установлено соединение с 'Бета'" }));

    // No connection has id 9: both calls only log that they failed and add no events, so the count
    // stays at 7.
    a->keepAliveConnection(9);
    a->disconnectFromAbonent(QStringLiteral("Гамма"), 9);
    QTRY_VERIFY(m_installation.logText().contains(
        QStringLiteral("Не удалось найти соединение чтобы разорвать соединение с абонентом 'Гамма', connectionId 9")));
    QVERIFY(m_installation.logText().contains(QStringLiteral("Не удалось найти соединение чтобы удержать connectionId 9")));
    QCOMPARE(a->events().size(), 7);
}

void TestIpChannelServer::incomingCountTowardsFreeChannels()
{
    const int portA = freePort();
    const int portB = freePort();
    // maxChannels 2, so one incoming and one outgoing connection use up A's free channels.
    auto b = startHost(peer(QStringLiteral("Бета")), portB, 2);
    auto a = startHost(peer(QStringLiteral("Альфа")), portA, 2);
    QVERIFY(a->server()->hasFreeChannel());
    b->connectToAbonent(QStringLiteral("Альфа"), abonentBlob(portA));
    a->connectToAbonent(QStringLiteral("Бета"), abonentBlob(portB));
    QTRY_COMPARE_WITH_TIMEOUT(a->events().size(), 2, Wait);
    QVERIFY(!a->server()->hasFreeChannel());

    // A third call in is still accepted, as id 3, even though A has no free channel.
    b->connectToAbonent(QStringLiteral("Альфа"), abonentBlob(portA));
    QTRY_COMPARE_WITH_TIMEOUT(a->events().size(), 3, Wait);
    QVERIFY(a->events().contains(QStringLiteral("connected Бета 3")));
    QVERIFY(!a->server()->hasFreeChannel());
}

// The operator's cap on calls placed must not turn away abonents that call in.
void TestIpChannelServer::identifiedCallsInAreNeverRefused()
{
    const int portA = freePort();
    // One channel on each side.
    auto a = startHost(peer(QStringLiteral("Альфа")), portA, 1);
    auto b = startHost(peer(QStringLiteral("Бета")), freePort(), 1);
    // 5 calls: above MaxUnidentified (3) and above maxChannels (1), yet within MaxIncoming (5).
    const int calls = MaxUnidentified + 2;
    for (int i = 1; i <= calls; ++i) {
        b->connectToAbonent(QStringLiteral("Альфа"), abonentBlob(portA));
        // Each call waits for its connected event, so the calls arrive one at a time.
        QTRY_COMPARE_WITH_TIMEOUT(a->events().size(), i, Wait);
    }
    QStringList events = a->events();
    events.sort();
    QCOMPARE(events, QStringList({ "connected Бета 1", "connected Бета 2", "connected Бета 3", "connected Бета 4",
                                   "connected Бета 5" }));
    QVERIFY(!a->server()->hasFreeChannel());
}

// Silent connections at their cap must not shut out a peer that greets at once, even
// from their own address: the newest takes the place of the oldest silent one, the
// rest are cut off at the deadline, and the work log hears of it once per address.
void TestIpChannelServer::silentConnectionsGiveWayToSpeakingPeer()
{
    const int portA = freePort();
    auto a = startHost(peer(QStringLiteral("Альфа")), portA, 1);
    // Five raw clients that never send anything.
    QTcpSocket silent[MaxUnidentified + 2];
    for (QTcpSocket& socket : silent) {
        socket.connectToHost(QHostAddress::LocalHost, quint16(portA));
        QVERIFY(socket.waitForConnected(Wait));
    }
    const auto open = [&silent] {
        QList<int> open;
        for (int i = 0; i < int(std::size(silent)); ++i) {
            if (silent[i].state() == QAbstractSocket::ConnectedState)
                open << i;
        }
        return open;
    };
    // Only three silent connections may stay, so sockets 0 and 1, the oldest, are closed to make
    // room for the newer ones.
    QTRY_COMPARE_WITH_TIMEOUT(open(), QList<int>({ 2, 3, 4 }), Wait);

    auto b = startHost(peer(QStringLiteral("Бета")), freePort());
    b->connectToAbonent(QStringLiteral("Альфа"), abonentBlob(portA));
    QTRY_COMPARE_WITH_TIMEOUT(a->events().size(), 1, Wait);
    QVERIFY(a->events().first().startsWith(QStringLiteral("connected Бета ")));
    // B's connection greets at once and takes the place of socket 2, the oldest silent one still
    // open.
    QTRY_COMPARE_WITH_TIMEOUT(open(), QList<int>({ 3, 4 }), Wait);
    // Sockets 3 and 4 are closed once they have been silent past IdentifyTimeout.
    QTRY_COMPARE_WITH_TIMEOUT(open(), QList<int>(), IdentifyTimeout + Wait);
    QCOMPARE(a->events().size(), 1);

    const QStringList refusals = a->workLog().lines().filter(QStringLiteral("127.0.0.1"));
    QCOMPARE(refusals.size(), 2);
    QVERIFY2(refusals.first().startsWith(QStringLiteral("1|IP-канал|Соединение с 127.0.0.1:")), qPrintable(refusals.first()));
    QVERIFY(refusals.first().contains(QStringLiteral("чтобы принять новое")));
    QVERIFY2(refusals.last().endsWith(QStringLiteral("|Входящее соединение от 127.0.0.1")), qPrintable(refusals.last()));
    const QString log = m_installation.logText();
    QCOMPARE(countLines(log, QStringLiteral("чтобы принять новое")), 3);
    QCOMPARE(countLines(log, QStringLiteral("не представился за 1 с")), 2);
}

// Introduced peers hold at most their cap of places; one more is refused until a
// place is free, and a silent newcomer finds no silent one to replace.
void TestIpChannelServer::introducedConnectionsAreCapped()
{
    const int portA = freePort();
    auto a = startHost(peer(QStringLiteral("Альфа")), portA, 1);
    // MaxIncoming + 1 channels, so that B can place the sixth call.
    auto b = startHost(peer(QStringLiteral("Бета")), freePort(), MaxIncoming + 1);
    for (int i = 1; i <= MaxIncoming; ++i) {
        b->connectToAbonent(QStringLiteral("Альфа"), abonentBlob(portA));
        QTRY_COMPARE_WITH_TIMEOUT(a->events().size(), i, Wait);
    }
    // The sixth call, and then a silent newcomer, both arrive while every place is held.
    b->connectToAbonent(QStringLiteral("Альфа"), abonentBlob(portA));
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, quint16(portA));
    QVERIFY(silent.waitForConnected(Wait));
    QTRY_VERIFY_WITH_TIMEOUT(silent.state() == QAbstractSocket::UnconnectedState, Wait);
    // Closed as it connects, or right after: the call ends either way.
    QTRY_COMPARE_WITH_TIMEOUT(b->events().size(), MaxIncoming + 1, Wait);
    // B's sixth call ends with an event other than connected.
    QVERIFY(!b->events().last().startsWith(QStringLiteral("connected")));
    QCOMPARE(a->events().size(), MaxIncoming);
    // One refusal line in the work log; the rest of the text says that further refusals from this
    // address are kept out of it for a minute.
    const QStringList refusals = a->workLog().lines().filter(QStringLiteral("отклонено"));
    QCOMPARE(refusals, QStringList({ QStringLiteral("1|IP-канал|Входящее соединение от 127.0.0.1 отклонено: все %1 мест для "
                                                    "входящих соединений заняты представившимися абонентами. Такие отказы "
                                                    "адресу 127.0.0.1 в течение минуты в журнал работы не пишутся.")
                                         .arg(MaxIncoming) }));

    // An empty name with id 1 stops connection 1 and frees a place, so a new call is accepted and
    // the count reaches MaxIncoming + 2.
    a->disconnectFromAbonent(QString(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(a->events().size(), MaxIncoming + 1, Wait);
    b->connectToAbonent(QStringLiteral("Альфа"), abonentBlob(portA));
    QTRY_COMPARE_WITH_TIMEOUT(a->events().size(), MaxIncoming + 2, Wait);
    QVERIFY(a->events().last().startsWith(QStringLiteral("connected Бета ")));
}

void TestIpChannelServer::acceptErrorResumes()
{
    const int portA = freePort();
    auto a = startHost(peer(QStringLiteral("Альфа")), portA);
    QTcpSocket client;
    {
        // Room for the client's socket only, so that the server cannot accept it.
        CDescriptorLimit limit;
        // The client's own socket takes the one descriptor the limit allows, so the server's
        // accept fails.
        client.connectToHost(QHostAddress::LocalHost, quint16(portA));
        QVERIFY(client.waitForConnected(Wait));
        QTRY_VERIFY_WITH_TIMEOUT(!a->workLog().lines().filter(QStringLiteral("Ошибка приема входящего соединения: ")).isEmpty(),
                                 Wait);
    }
    // Once the limit is restored at the end of the scope, the server accepts the waiting client as
    // channel 1.
    QTRY_VERIFY_WITH_TIMEOUT(a->channelsState().lines().contains(QStringLiteral("IP-канал 1: Входящее соединение от 127.0.0.1")),
                             Wait);
}

void TestIpChannelServer::settingsReloadWhileConnected()
{
    const int portA = freePort();
    auto b = startHost(peer(QStringLiteral("Бета")), freePort());
    auto a = startHost(peer(QStringLiteral("Альфа")), portA);
    b->connectToAbonent(QStringLiteral("Альфа"), abonentBlob(portA));
    QTRY_COMPARE_WITH_TIMEOUT(a->events(), QStringList({ "connected Бета 1" }), Wait);
    const auto starts = [&a] { return a->workLog().lines().filter(QStringLiteral("0|IP-канал|Запуск")).size(); };

    // Same port, new block size: the setting is applied without restarting the server.
    writeChannelSettings(portA, 10, 128);
    a->settingsWasChanged();
    QTRY_COMPARE(LinkNetSettings::channel().blockSizeKb, 128);
    // Gives a restart time to show up before the start count is checked.
    QTest::qWait(100);
    QCOMPARE(starts(), 1);

    const int portC = freePort();
    // A new port restarts the TCP server, which becomes the second start in the work log.
    writeChannelSettings(portC);
    a->settingsWasChanged();
    QTRY_COMPARE(starts(), 2);
    QTRY_VERIFY(containsLine(a->workLog().lines(), QStringLiteral("0|IP-канал|TCP сервер успешно запущен на %1 порту").arg(portC)));
    QTRY_VERIFY(m_installation.logText().contains(QStringLiteral("Зафиксировано изменение настроек порта. Перезапуск TCP сервера.")));
    b->connectToAbonent(QStringLiteral("Альфа"), abonentBlob(portC));
    QTRY_COMPARE_WITH_TIMEOUT(a->events(), QStringList({ "connected Бета 1", "connected Бета 2" }), Wait);
    QTcpSocket old;
    old.connectToHost(QHostAddress::LocalHost, quint16(portA));
    // The old port no longer accepts connections.
    QVERIFY(!old.waitForConnected(Wait));
}

void TestIpChannelServer::blockSizeClampedOnLoad_data()
{
    QTest::addColumn<int>("blockSizeKb");
    QTest::addColumn<int>("applied");

    QTest::newRow("zero would stall every transfer") << 0 << 1;
    QTest::newRow("negative") << -5 << 1;
    QTest::newRow("above 4 MiB") << 4097 << 4096;
    // 2097152 KB × 1024 = 2^31 bytes, one more than the largest int.
    QTest::newRow("overflows the byte count") << 2097152 << 4096;
    QTest::newRow("in range") << 4096 << 4096;
}

void TestIpChannelServer::blockSizeClampedOnLoad()
{
    QFETCH(int, blockSizeKb);
    QFETCH(int, applied);

    auto a = startHost(peer(QStringLiteral("Альфа")), freePort(), 10, blockSizeKb);
    // The shared channel record holds the value after clamping to 1..4096.
    QCOMPARE(LinkNetSettings::channel().blockSizeKb, applied);
    const QString logged = QStringLiteral("Размер блока %1 КБайт в настройках IP канала вне пределов 1..4096, используется %2 КБайт")
                               .arg(blockSizeKb)
                               .arg(applied);
    // The clamp is logged only when the value was changed.
    QCOMPARE(m_installation.logText().contains(logged), blockSizeKb != applied);
}

void TestIpChannelServer::listenPortInUse()
{
    QTcpServer occupant;
    // Port 0 lets the system choose; the occupant then holds that port, so A cannot listen on it.
    QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
    const int port = occupant.serverPort();
    auto a = startHost(peer(QStringLiteral("Альфа")), port);
    const QString prefix = QStringLiteral("Ошибка запуска TCP сервера на %1 порту. ").arg(port);
    QVERIFY2(a->groupState().startsWith(prefix), qPrintable(a->groupState()));
    QVERIFY(!a->workLog().lines().filter(QStringLiteral("2|IP-канал|") + prefix).isEmpty());
}

void TestIpChannelServer::stopEndsStuckConnection()
{
    const int portB = freePort();
    auto b = startHost(peer(QStringLiteral("Бета")), portB);
    CIpTestProtocolConfig deaf = peer(QStringLiteral("Альфа"));
    // This protocol ignores stop requests, so stop has to kill its thread.
    deaf.ignoreStop = true;
    auto a = startHost(deaf, freePort());
    a->connectToAbonent(QStringLiteral("Бета"), abonentBlob(portB));
    QTRY_COMPARE_WITH_TIMEOUT(a->events(), QStringList({ "connected Бета 1" }), Wait);

    // stop still returns true after the StopTimeout, once the stuck thread has been killed.
    QVERIFY(a->stop(Wait));
    QVERIFY(m_installation.logText().contains(QStringLiteral("Некоторые потоки не остановились во время и будет убиты")));
    QCOMPARE(a->groupState(), QStringLiteral("Выключен"));
    // The killed connection still reports its disconnect, as useless.
    QTRY_COMPARE(a->events(), QStringList({ "connected Бета 1", "disconnected Бета 1 useless" }));
}

// A connected pair on 127.0.0.1: *socket for a channel to own, and the far end.
static std::unique_ptr<QTcpSocket> connectedPair(QTcpSocket** socket)
{
    // The socket is created before any failure, so the caller always receives *socket; nullptr
    // means that the pair did not connect.
    QTcpServer listener;
    *socket = new QTcpSocket;
    if (!listener.listen(QHostAddress::LocalHost, 0))
        return nullptr;
    (*socket)->connectToHost(QHostAddress::LocalHost, listener.serverPort());
    if (!(*socket)->waitForConnected(Wait) || !listener.waitForNewConnection(Wait))
        return nullptr;
    QTcpSocket* remote = listener.nextPendingConnection();
    // Otherwise the listener, as the socket's parent, would delete it when the function returns.
    remote->setParent(nullptr); // outlives the listener
    return std::unique_ptr<QTcpSocket>(remote);
}

void TestIpChannelServer::channelReadWriteAndFreeSpace()
{
    QTcpSocket* socket = nullptr;
    std::unique_ptr<QTcpSocket> remote = connectedPair(&socket);
    QVERIFY(remote);

    CIpTestChannelsState state;
    const int row = state.addChannel(1, QStringLiteral("IP-канал 1"), QString());
    CIpChannel channel(socket, row, &state);
    ChannelIpSettings settings;
    settings.blockSizeKb = 256;
    // Set after the channel is built, and freeWriteSpace still uses it, so the channel reads the
    // shared record at call time.
    LinkNetSettings::setChannel(settings);
    QVERIFY(channel.isConnected());
    // 256 × 1024.
    QCOMPARE(channel.freeWriteSpace(), 262144);

    // Nothing leaves the socket's queue before the event loop runs.
    channel.write(QByteArray(300000, 'x'));
    // 262144 − 300000: free space goes below zero instead of refusing the write.
    QCOMPARE(channel.freeWriteSpace(), -37856);
    QCOMPARE(state.bytesOut(), 300000);

    remote->write("hello");
    QTRY_COMPARE(socket->bytesAvailable(), 5);
    QCOMPARE(channel.read(3), QByteArray("hel"));
    QCOMPARE(channel.read(10), QByteArray("lo"));
    // Empty once everything has been read.
    QCOMPARE(channel.read(10), QByteArray());
    QCOMPARE(state.bytesIn(), 5);

    remote->abort();
    QTRY_VERIFY(!channel.isConnected());
    // Writing after the peer has aborted logs a failure instead of succeeding.
    channel.write("late");
    QVERIFY(m_installation.logText().contains(QStringLiteral("Не удалось вовремя записать данные в сокет (")));
}

// A peer that sends far more than the protocol reads between two ticks fills the
// system's buffers, not the daemon's memory; everything still arrives in order.
void TestIpChannelServer::channelBoundsWhatItReadsAhead()
{
    QTcpSocket* socket = nullptr;
    std::unique_ptr<QTcpSocket> remote = connectedPair(&socket);
    QVERIFY(remote);
    CIpTestChannelsState state;
    CIpChannel channel(socket, state.addChannel(1, QStringLiteral("IP-канал 1"), QString()), &state);

    // 24 MiB in a pattern whose i / 4099 term keeps repeating stretches from matching, so data out
    // of order fails the comparison.
    QByteArray sent(24 << 20, Qt::Uninitialized);
    for (int i = 0; i < sent.size(); ++i)
        sent[i] = char(i * 7 + i / 4099);
    remote->write(sent);
    // Nothing reads for half a second; a socket holding at most 4 MiB shows that the channel did
    // not pull the rest into memory.
    QTest::qWait(500);
    QVERIFY(socket->bytesAvailable() > 0);
    QVERIFY2(socket->bytesAvailable() <= (4 << 20), qPrintable(QString::number(socket->bytesAvailable())));

    QByteArray received;
    QElapsedTimer clock;
    clock.start();
    // Reads 1 MiB at a time and runs the event loop between reads, until all of the data or Wait
    // has passed.
    while (received.size() < sent.size() && clock.elapsed() < Wait) {
        received += channel.read(1 << 20);
        QCoreApplication::processEvents();
    }
    QCOMPARE(received.size(), sent.size());
    QVERIFY(received == sent);
}

// An abonent's record names the address as the operator typed it; the peer of an
// accepted connection is that abonent only when the address leads to it as a call to
// the abonent would go.
void TestIpChannelServer::peerIsTheAbonentOnlyFromItsAddress_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QByteArray>("record"); // empty: the directory has none
    QTest::addColumn<bool>("accepted");

    QTest::newRow("the typed address") << "127.0.0.1" << abonentBlob(18001) << true;
    QTest::newRow("another address") << "127.0.0.2" << abonentBlob(18001) << false;
    QTest::newRow("typed with leading zeros") << "127.0.0.1" << abonentBlob(18001, "127.000.000.001") << true;
    QTest::newRow("a host name that leads to it") << "127.0.0.1" << abonentBlob(18001, "localhost") << true;
    QTest::newRow("a host name that leads elsewhere") << "127.0.0.3" << abonentBlob(18001, "localhost") << false;
    QTest::newRow("no IP settings") << "127.0.0.1" << QByteArray() << false;
    QTest::newRow("a damaged record") << "127.0.0.1" << QByteArray::fromHex("00000002ffff") << false;
}

void TestIpChannelServer::peerIsTheAbonentOnlyFromItsAddress()
{
    QFETCH(QString, from);
    QFETCH(QByteArray, record);
    QFETCH(bool, accepted);

    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    QTcpSocket caller;
    QVERIFY(caller.bind(QHostAddress(from)));
    caller.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    QVERIFY(caller.waitForConnected(Wait) && listener.waitForNewConnection(Wait));
    QTcpSocket* socket = listener.nextPendingConnection();
    socket->setParent(nullptr); // the channel owns it

    CIpTestChannelsState state;
    QStringList refusals;
    // Collects each refusal as its address followed by its text.
    CIpChannel channel(socket, state.addChannel(1, QStringLiteral("IP-канал 1"), QString()), &state,
                       [&refusals](const QString& address, const QString& text) { refusals << address + " " + text; });
    // An empty record is passed as nullptr, as for an abonent with no IP settings.
    QCOMPARE(channel.mayBeAbonent("Alpha", record.isEmpty() ? nullptr : &record), accepted);
    // A refusal names the address and the name.
    QCOMPARE(refusals.size(), accepted ? 0 : 1);
    if (!accepted)
        QVERIFY2(refusals.first().startsWith(QStringLiteral("%1 Отказано в соединении с адреса %1, представившемся абонентом 'Alpha': ").arg(from)),
                 qPrintable(refusals.first()));
}

QTEST_GUILESS_MAIN(TestIpChannelServer)
#include "tst_ipchannelserver.moc"
