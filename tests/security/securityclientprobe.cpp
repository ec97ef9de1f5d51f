// A client of the security daemon and of the single-start hub, run by the tests as
// another account (setpriv) so that the daemon meets a peer it did not start.
//
//   securityclientprobe <bin folder> write <port> <path> [contents]
//       handshake, one file request (contents "probe" unless given); prints the
//       result text or "DISCONNECTED"
//   securityclientprobe <bin folder> writes <port> <path> <count>
//       handshake, count file requests of the path on that connection; prints each
//       result
//   securityclientprobe <bin folder> export <port> <path> [count]
//       handshake, count (1 unless given) log export requests; prints each result
//   securityclientprobe <bin folder> journal <port> <level> [count] [message id]
//       count connections (1 unless given), each a handshake and one status request
//       for the message ("m1" unless given) of the input journal; prints each result
//   securityclientprobe <bin folder> exports <port> <folder> <count>
//       handshake, count log exports into <folder>/<i>.ormix; prints each result
//   securityclientprobe <bin folder> setting <port> <ui|general> <key> <type> <value> [count]
//       handshake, count (1 unless given) changes of the key, each followed by a sync
//       of its file; prints each sync's result. type: int, longlong, double, bool,
//       char, string, list (one item), bytes, point (both coordinates the value)
//   securityclientprobe <bin folder> every <port> <message folder> <message id> <text>
//       for every kind the daemon's packet factory makes, on a connection of its own:
//       a handshake, the packet naming the message, its folder, a file in it, its level
//       or the text (a setting of ui.ini, the contents of a file), a sync of ui.ini
//       behind a packet that is not answered; prints "<type> <result>", the result
//       "DISCONNECTED" when the daemon let the client go
//   securityclientprobe <bin folder> requests <port> <seconds> <kind>=<argument>...
//       handshake, then each request on that connection, each answered within the
//       seconds; prints each result. kinds: write (a path, contents "probe"), probe
//       (a path, contents "text", as the access check writes), remove and removedir
//       (a path), status and outputstatus (a message id in level 0's journal), export
//       (an archive's path), control (a service to start), ui and general (a key set,
//       then a sync of that file: "<key>[=<type>=<value>]", as the setting mode's
//       type and value, int 1 unless given)
//   securityclientprobe <bin folder> journalsql <path> <milliseconds> <statement>...
//       runs the statements on the database at path (made when missing), prints
//       "done" (or the first error), then keeps the connection, and any lock a
//       statement took, for the time
//   securityclientprobe <bin folder> flip <target> <path> <milliseconds>
//       keeps exchanging the entry at path with a link to target (path.flip) until
//       the time is up; prints "flipping" when it begins
//   securityclientprobe <bin folder> removechain <port> <path> <depth>
//       makes a chain of depth folders at path (as makeFolderChain), then asks for
//       the folder's removal; prints "NO CHAIN" or the result
//   securityclientprobe <bin folder> singleapp <milliseconds> [close-at-ms]
//       joins the hub, prints "activate" or "close" for each command delivered,
//       optionally sends Close to every other instance; ends after the time
//   securityclientprobe <bin folder> closeearly <port> <path> <out-of-turn count>
//       answers the challenge with that many out-of-turn versions behind it, then
//       sends a hello and a file request and closes at once without waiting
//   securityclientprobe <bin folder> hubhello <port> <claimed user> <milliseconds>
//       joins the hub claiming another user and level 3, stays for the time
//   securityclientprobe <bin folder> hublist <port> <sid> <milliseconds>
//       joins the hub with the sid, says hello again every 100 ms for the time and
//       prints once each other instance it is told of that said hello, as "<user>
//       <secrecy> <sid>";
//       "REFUSED" when the hub would not have it
//   securityclientprobe <bin folder> desktop <key> <text>
//       stores the text under the key in the desktop settings of this account
//       (CDesktopSettings, $XDG_CONFIG_HOME as this process has it); prints the file
//   securityclientprobe <bin folder> flood <port> <connections> <milliseconds>
//       opens that many connections that say nothing and read nothing
//   securityclientprobe <bin folder> hubnoread <port> <instances> <hellos> <milliseconds>
//       that many hub instances with the longest sids; the last one sends that many
//       hellos more and none reads an answer

#include "cdesktopsettings.h"
#include "cipcprotocol.h"
#include "cormixsingleappclient.h"
#include "cpacketdaemoncontrol.h"
#include "cpacketexportlogs.h"
#include "cpacketfile.h"
#include "cpacketjournalmessagestatus.h"
#include "cpacketjournaloutputmessagestatus.h"
#include "cpacketremovefile.h"
#include "cpacketremovedir.h"
#include "cpacketresult.h"
#include "cpacketipcsecurityhello.h"
#include "cpacketipcsecurityversion.h"
#include "cpacketsecurityprotectrequest.h"
#include "cpacketsecurityprotectresponse.h"
#include "cpacketsetsetting.h"
#include "cpacketsync.h"
#include "csecuritydaemonpacketsfactory.h"
#include "csecuritypackettype.h"
#include "csacommandclose.h"
#include "csacommandhello.h"
#include "csacommandotherinstance.h"
#include "csacommandversion.h"
#include "csecuritytestclient.h"
#include "cswapthread.h"
#include "globalpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPoint>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <vector>

namespace {

void print(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Long enough for an export of every level's logs on a loaded machine.
const int RequestWaitMs = 180000;

// Prints the answer to the request. The daemon answers no hello, so on a loaded machine its
// refusal may come after the handshake's quiet time: a connection closed before the first
// answer is that refusal, printed as "DISCONNECTED", and false ends the requests.
bool printAnswer(CSecurityTestClient& client, const CIpcPacket& request, int timeoutMs, bool* answered)
{
    const QString result = client.request(request, timeoutMs);
    if (!*answered && result == QLatin1String("<no answer>") && !client.isConnected()) {
        print(QStringLiteral("DISCONNECTED"));
        return false;
    }
    *answered = true;
    print(result.trimmed().replace(QLatin1Char('\n'), QLatin1Char(' ')));
    return true;
}

// Prints the result of each request, "DISCONNECTED" when no handshake.
int serve(quint16 port, const QVector<const CIpcPacket*>& requests, const QString& launchDir = Global::applicationDir().absolutePath())
{
    CSecurityTestClient client;
    if (!client.connectTo(port) || !client.handshake(launchDir)) {
        print(QStringLiteral("DISCONNECTED"));
        return 0;
    }
    bool answered = false;
    for (const CIpcPacket* request : requests) {
        if (!printAnswer(client, *request, RequestWaitMs, &answered))
            break;
    }
    return 0;
}

int writeFile(quint16 port, const QString& path, const QByteArray& contents)
{
    CPacketFile request;
    request.path = path;
    request.contents = contents;
    return serve(port, { &request });
}

int writeFiles(quint16 port, const QString& path, int count)
{
    CPacketFile request;
    request.path = path;
    request.contents = "probe";
    return serve(port, QVector<const CIpcPacket*>(count, &request));
}

int exportLogs(quint16 port, const QString& path, int count)
{
    CPacketExportLogs request;
    request.path = path;
    return serve(port, QVector<const CIpcPacket*>(count, &request));
}

int journalStatus(quint16 port, int level, int count, const QString& messageId)
{
    CPacketJournalMessageStatus request;
    request.tableName = QStringLiteral("inputMessages");
    request.level = level;
    request.messageId = messageId;
    request.lastStatus = QStringLiteral("n");
    request.status = QStringLiteral(" new");
    for (int i = 0; i < count; ++i)
        serve(port, { &request });
    return 0;
}

QVariant typedValue(const QString& type, const QString& text);

// One request of a kind the requests mode knows, or null.
std::unique_ptr<CIpcPacket> requestOf(const QString& kind, const QString& argument)
{
    if (kind == QLatin1String("write") || kind == QLatin1String("probe")) {
        auto request = std::make_unique<CPacketFile>();
        request->path = argument;
        request->contents = kind == QLatin1String("write") ? "probe" : "text";
        return request;
    }
    if (kind == QLatin1String("remove")) {
        auto request = std::make_unique<CPacketRemoveFile>();
        request->path = argument;
        return request;
    }
    if (kind == QLatin1String("removedir")) {
        auto request = std::make_unique<CPacketRemoveDir>();
        request->path = argument;
        return request;
    }
    if (kind == QLatin1String("status")) {
        auto request = std::make_unique<CPacketJournalMessageStatus>();
        request->tableName = QStringLiteral("inputMessages");
        request->messageId = argument;
        request->lastStatus = QStringLiteral("n");
        request->status = QStringLiteral(" new");
        return request;
    }
    if (kind == QLatin1String("outputstatus")) {
        auto request = std::make_unique<CPacketJournalOutputMessageStatus>();
        request->messageId = argument;
        request->receiver = QStringLiteral("Beta");
        request->lastStatus = QStringLiteral("n");
        request->status = QStringLiteral(" new");
        return request;
    }
    if (kind == QLatin1String("export")) {
        auto request = std::make_unique<CPacketExportLogs>();
        request->path = argument;
        return request;
    }
    if (kind == QLatin1String("control")) {
        auto request = std::make_unique<CPacketDaemonControl>();
        request->serviceName = argument;
        request->start = true;
        return request;
    }
    if (kind == QLatin1String("ui") || kind == QLatin1String("general")) {
        auto request = std::make_unique<CPacketSync>();
        request->ui = kind == QLatin1String("ui");
        return request;
    }
    return nullptr;
}

int requests(quint16 port, int seconds, const QStringList& requests)
{
    CSecurityTestClient client;
    if (!client.connectTo(port) || !client.handshake(Global::applicationDir().absolutePath())) {
        print(QStringLiteral("DISCONNECTED"));
        return 0;
    }
    bool answered = false;
    for (const QString& text : requests) {
        const QString kind = text.section(QLatin1Char('='), 0, 0);
        const QString argument = text.section(QLatin1Char('='), 1);
        const std::unique_ptr<CIpcPacket> request = requestOf(kind, argument);
        if (!request)
            return 2;
        if (request->type() == SecurityPacket::Sync) {
            CPacketSetSetting change;
            change.ui = static_cast<const CPacketSync&>(*request).ui;
            change.key = argument.section(QLatin1Char('='), 0, 0);
            change.value = typedValue(argument.section(QLatin1Char('='), 1, 1), argument.section(QLatin1Char('='), 2));
            if (!argument.contains(QLatin1Char('=')))
                change.value = 1;
            client.send(change);
        }
        if (!printAnswer(client, *request, seconds * 1000, &answered))
            break;
    }
    return 0;
}

int exportMany(quint16 port, const QString& folder, int count)
{
    std::vector<std::unique_ptr<CPacketExportLogs>> requests;
    QVector<const CIpcPacket*> packets;
    for (int i = 0; i < count; ++i) {
        requests.push_back(std::make_unique<CPacketExportLogs>());
        requests.back()->path = QStringLiteral("%1/%2.ormix").arg(folder).arg(i);
        packets.append(requests.back().get());
    }
    return serve(port, packets);
}

QVariant typedValue(const QString& type, const QString& text)
{
    if (type == QLatin1String("int"))
        return text.toInt();
    if (type == QLatin1String("longlong"))
        return text.toLongLong();
    if (type == QLatin1String("double"))
        return text.toDouble();
    if (type == QLatin1String("bool"))
        return text == QLatin1String("true");
    if (type == QLatin1String("char"))
        return QChar(text.toUShort());
    if (type == QLatin1String("list"))
        return QStringList { text };
    if (type == QLatin1String("bytes"))
        return text.toUtf8();
    if (type == QLatin1String("point"))
        return QPoint(text.toInt(), text.toInt());
    return text;
}

int changeSetting(quint16 port, bool ui, const QString& key, const QVariant& value, int count)
{
    CPacketSetSetting change;
    change.ui = ui;
    change.key = key;
    change.value = value;
    CPacketSync sync;
    sync.ui = ui;
    CSecurityTestClient client;
    if (!client.connectTo(port) || !client.handshake(Global::applicationDir().absolutePath())) {
        print(QStringLiteral("DISCONNECTED"));
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        // A new value each time: every request writes the file, never a no-op.
        if (count > 1)
            change.value = value.toString() + QString::number(i);
        client.send(change);
        print(client.request(sync));
    }
    return 0;
}

// The packet of the kind, its fields naming the message and its level, or the text; a
// kind without such fields as made.
void aimAt(CIpcPacket& packet, const QString& folder, const QString& id, const QString& text)
{
    const int level = QDir(folder).absoluteFilePath(QStringLiteral("../../..")).section(QLatin1Char('/'), -1).toInt();
    switch (packet.type()) {
    case SecurityPacket::SetSetting:
        static_cast<CPacketSetSetting&>(packet).ui = true;
        static_cast<CPacketSetSetting&>(packet).key = QStringLiteral("Sweep/") + text;
        static_cast<CPacketSetSetting&>(packet).value = text;
        break;
    case SecurityPacket::File:
        static_cast<CPacketFile&>(packet).path = folder + QStringLiteral("/sweep.txt");
        static_cast<CPacketFile&>(packet).contents = text.toUtf8();
        break;
    case SecurityPacket::RemoveFile:
        static_cast<CPacketRemoveFile&>(packet).path = folder + QStringLiteral("/message.info");
        break;
    case SecurityPacket::RemoveDir:
        static_cast<CPacketRemoveDir&>(packet).path = folder;
        break;
    case SecurityPacket::DaemonControl:
        static_cast<CPacketDaemonControl&>(packet).serviceName = QStringLiteral("ormixSweep");
        break;
    case SecurityPacket::JournalMessageStatus:
        static_cast<CPacketJournalMessageStatus&>(packet).tableName = QStringLiteral("inputMessages");
        static_cast<CPacketJournalMessageStatus&>(packet).level = level;
        static_cast<CPacketJournalMessageStatus&>(packet).messageId = id;
        static_cast<CPacketJournalMessageStatus&>(packet).status = text;
        break;
    case SecurityPacket::JournalOutputMessageStatus:
        static_cast<CPacketJournalOutputMessageStatus&>(packet).level = level;
        static_cast<CPacketJournalOutputMessageStatus&>(packet).messageId = id;
        static_cast<CPacketJournalOutputMessageStatus&>(packet).status = text;
        break;
    case SecurityPacket::ExportLogs:
        static_cast<CPacketExportLogs&>(packet).path = folder + QStringLiteral("/sweep.ormix");
        break;
    default:
        break;
    }
}

// Each kind on a connection of its own: a kind out of turn ends the connection.
int everyKind(quint16 port, const QString& folder, const QString& id, const QString& text)
{
    const CSecurityDaemonPacketsFactory factory;
    for (int type = 0; type < 256; ++type) {
        const std::unique_ptr<CIpcPacket> packet = factory.create(type);
        if (!packet)
            continue;
        aimAt(*packet, folder, id, text);
        CSecurityTestClient client;
        if (!client.connectTo(port) || !client.handshake(Global::applicationDir().absolutePath())) {
            print(QStringLiteral("%1 DISCONNECTED").arg(type));
            continue;
        }
        // A sync behind it: a kind that is not answered is then answered by the sync.
        CPacketSync sync;
        sync.ui = true;
        client.send(*packet);
        client.send(sync);
        const std::unique_ptr<CIpcPacket> answer = client.receive(RequestWaitMs);
        const QString result = answer && answer->type() == SecurityPacket::Result
                                   ? static_cast<CPacketResult&>(*answer).error
                                   : QStringLiteral("DISCONNECTED");
        print(QStringLiteral("%1 %2").arg(type).arg(result.isEmpty() ? QStringLiteral("ok") : result.simplified()));
    }
    return 0;
}

// The attacker's side of a race: at every moment path is either what stood there or
// a link to target. A short pause between swaps lets others reach the folder at all.
int flip(const QString& target, const QString& path, int lifetime)
{
    const QString link = path + QStringLiteral(".flip");
    if (!QFile::link(target, link))
        return 1;
    const std::function<void()> swap = CSwapThread::exchange(path, link);
    print(QStringLiteral("flipping"));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < lifetime) {
        swap();
        QThread::usleep(50);
    }
    return 0;
}

// What a level's user may do to its own journal.
int journalSql(const QString& path, int lifetime, const QStringList& statements)
{
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    database.setDatabaseName(path);
    QString result = database.open() ? QString() : database.lastError().text();
    QSqlQuery query(database);
    for (const QString& statement : statements) {
        if (result.isEmpty() && !query.exec(statement))
            result = query.lastError().text();
    }
    print(result.isEmpty() ? QStringLiteral("done") : result);
    QThread::msleep(ulong(lifetime));
    return 0;
}

int removeChain(quint16 port, const QString& path, int depth)
{
    if (!makeFolderChain(path, depth)) {
        print(QStringLiteral("NO CHAIN"));
        return 0;
    }
    CPacketRemoveDir request;
    request.path = path;
    return serve(port, { &request });
}

int joinHub(QCoreApplication& application, int lifetime, int closeAt)
{
    COrmixSingleAppClient client;
    QObject::connect(&client, &COrmixSingleAppClient::activateApp, [] { print(QStringLiteral("activate")); });
    QObject::connect(&client, &COrmixSingleAppClient::closeApp, [] { print(QStringLiteral("close")); });
    client.start();
    if (closeAt > 0) {
        QTimer::singleShot(closeAt, [&client] {
            CSACommandClose close;
            close.target = -1;
            client.sendCommand(close);
        });
    }
    QTimer::singleShot(lifetime, &application, &QCoreApplication::quit);
    return application.exec();
}

// The hostile client of a daemon that would look the peer up late: by the time the
// hello is handled the client's socket may be orphaned, its owner no longer known.
int closeEarly(quint16 port, const QString& path, int outOfTurn)
{
    CSecurityTestClient client;
    if (!client.connectTo(port))
        return 1;
    CPacketIpcSecurityVersion version;
    version.version = 7;
    client.send(version);
    std::unique_ptr<CIpcPacket> packet = client.receive();
    if (packet && packet->type() == 0)
        packet = client.receive();
    if (!packet || packet->type() != 12)
        return 1;
    CPacketSecurityProtectResponse response;
    response.key = CIpcProtocol::protectHash(static_cast<CPacketSecurityProtectRequest*>(packet.get())->key);
    client.sendRaw(CIpcProtocol::toByteArray(response) + CIpcProtocol::toByteArray(version).repeated(outOfTurn));
    // The daemon is still busy with those when the rest comes.
    client.waitForDisconnect(300);
    QByteArray bytes;
    CPacketIpcSecurityHello hello;
    hello.clientName = QStringLiteral("root");
    hello.launchDir = Global::applicationDir().absolutePath();
    CPacketFile request;
    request.path = path;
    request.contents = "root";
    bytes += CIpcProtocol::toByteArray(hello) + CIpcProtocol::toByteArray(request);
    client.sendAndClose(bytes);
    return 0;
}

// Hub connections of this process, each saying the given hellos at once.
std::vector<std::unique_ptr<QTcpSocket>> joinHubRaw(quint16 port, int count, const CSACommandHello& hello)
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    CSACommandVersion version;
    version.version = 1;
    version.target = 0;
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, port);
        if (!socket->waitForConnected(5000))
            break;
        socket->write(version.toFrame() + hello.toFrame());
        socket->flush();
        sockets.push_back(std::move(socket));
    }
    return sockets;
}

void stay(int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
}

int claimHello(quint16 port, const QString& user, int lifetime)
{
    CSACommandHello hello;
    hello.target = 0;
    hello.user = user;
    hello.secrecy = 3;
    hello.time = QDateTime::currentDateTimeUtc();
    const auto sockets = joinHubRaw(port, 1, hello);
    stay(lifetime);
    return sockets.empty() ? 1 : 0;
}

int flood(quint16 port, int count, int lifetime)
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < count; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, port);
        sockets.back()->setReadBufferSize(1);
    }
    stay(lifetime);
    return 0;
}

// What the hub tells this instance of others, each once; the hub closes a connection it
// would not have before its version comes.
int listHub(quint16 port, const QString& sid, int lifetime)
{
    CSACommandHello hello;
    hello.target = 0;
    hello.sid = sid;
    hello.time = QDateTime::currentDateTimeUtc();
    auto sockets = joinHubRaw(port, 1, hello);
    if (sockets.empty())
        return 1;
    QTcpSocket& socket = *sockets.front();
    if (!socket.waitForReadyRead(5000)) {
        print(QStringLiteral("REFUSED"));
        return 0;
    }
    QSet<QString> told;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < lifetime && socket.state() == QAbstractSocket::ConnectedState) {
        std::unique_ptr<CSingleApplicationCommand> command;
        while (CSingleApplicationCommand::receive(&socket, &command) != CSingleApplicationCommand::Nothing) {
            if (!command || command->type() != CSingleApplicationCommand::OtherInstance)
                continue;
            for (const auto& instance : static_cast<CSACommandOtherInstance&>(*command).instances) {
                if (!instance->time.isValid())
                    continue;
                const QString line = QStringLiteral("%1 %2 %3").arg(instance->user).arg(instance->secrecy).arg(instance->sid);
                if (!told.contains(line))
                    print(line);
                told.insert(line);
            }
        }
        socket.write(hello.toFrame());
        socket.waitForReadyRead(100);
    }
    return 0;
}

int storeDesktopSetting(const QString& key, const QString& text)
{
    CDesktopSettings().setValue(key, text);
    print(CDesktopSettings::filePath());
    return 0;
}

int hubNoRead(quint16 port, int instances, int hellos, int lifetime)
{
    CSACommandHello hello;
    hello.target = 0;
    hello.sid = QString(30000, QLatin1Char('S'));
    const auto sockets = joinHubRaw(port, instances, hello);
    if (sockets.empty())
        return 1;
    const QByteArray frame = hello.toFrame();
    QTcpSocket& last = *sockets.back();
    last.setReadBufferSize(1);
    for (int i = 0; i < hellos && last.state() == QAbstractSocket::ConnectedState; ++i) {
        last.write(frame);
        last.waitForBytesWritten(100);
    }
    stay(lifetime);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() < 4)
        return 2;
    Global::setApplicationDirOverride(arguments.at(1));
    if (arguments.at(2) == QLatin1String("write") && (arguments.size() == 5 || arguments.size() == 6))
        return writeFile(quint16(arguments.at(3).toUInt()), arguments.at(4), arguments.value(5, QStringLiteral("probe")).toUtf8());
    if (arguments.at(2) == QLatin1String("writes") && arguments.size() == 6)
        return writeFiles(quint16(arguments.at(3).toUInt()), arguments.at(4), arguments.at(5).toInt());
    if (arguments.at(2) == QLatin1String("export") && (arguments.size() == 5 || arguments.size() == 6))
        return exportLogs(quint16(arguments.at(3).toUInt()), arguments.at(4), arguments.value(5, QStringLiteral("1")).toInt());
    if (arguments.at(2) == QLatin1String("journal") && arguments.size() >= 5 && arguments.size() <= 7)
        return journalStatus(quint16(arguments.at(3).toUInt()), arguments.at(4).toInt(),
                             arguments.value(5, QStringLiteral("1")).toInt(), arguments.value(6, QStringLiteral("m1")));
    if (arguments.at(2) == QLatin1String("exports") && arguments.size() == 6)
        return exportMany(quint16(arguments.at(3).toUInt()), arguments.at(4), arguments.at(5).toInt());
    if (arguments.at(2) == QLatin1String("setting") && (arguments.size() == 8 || arguments.size() == 9))
        return changeSetting(quint16(arguments.at(3).toUInt()), arguments.at(4) == QLatin1String("ui"), arguments.at(5),
                             typedValue(arguments.at(6), arguments.at(7)), arguments.value(8, QStringLiteral("1")).toInt());
    if (arguments.at(2) == QLatin1String("every") && arguments.size() == 7)
        return everyKind(quint16(arguments.at(3).toUInt()), arguments.at(4), arguments.at(5), arguments.at(6));
    if (arguments.at(2) == QLatin1String("requests") && arguments.size() >= 6)
        return requests(quint16(arguments.at(3).toUInt()), arguments.at(4).toInt(), arguments.mid(5));
    if (arguments.at(2) == QLatin1String("journalsql") && arguments.size() >= 6)
        return journalSql(arguments.at(3), arguments.at(4).toInt(), arguments.mid(5));
    if (arguments.at(2) == QLatin1String("flip") && arguments.size() == 6)
        return flip(arguments.at(3), arguments.at(4), arguments.at(5).toInt());
    if (arguments.at(2) == QLatin1String("removechain") && arguments.size() == 6)
        return removeChain(quint16(arguments.at(3).toUInt()), arguments.at(4), arguments.at(5).toInt());
    if (arguments.at(2) == QLatin1String("desktop") && arguments.size() == 5)
        return storeDesktopSetting(arguments.at(3), arguments.at(4));
    if (arguments.at(2) == QLatin1String("singleapp"))
        return joinHub(application, arguments.at(3).toInt(), arguments.value(4).toInt());
    const quint16 port = quint16(arguments.at(3).toUInt());
    if (arguments.at(2) == QLatin1String("launch") && arguments.size() == 5)
        return serve(port, {}, arguments.at(4));
    if (arguments.at(2) == QLatin1String("closeearly") && arguments.size() == 6)
        return closeEarly(port, arguments.at(4), arguments.at(5).toInt());
    if (arguments.at(2) == QLatin1String("hubhello") && arguments.size() == 6)
        return claimHello(port, arguments.at(4), arguments.at(5).toInt());
    if (arguments.at(2) == QLatin1String("flood") && arguments.size() == 6)
        return flood(port, arguments.at(4).toInt(), arguments.at(5).toInt());
    if (arguments.at(2) == QLatin1String("hublist") && arguments.size() == 6)
        return listHub(port, arguments.at(4), arguments.at(5).toInt());
    if (arguments.at(2) == QLatin1String("hubnoread") && arguments.size() == 7)
        return hubNoRead(port, arguments.at(4).toInt(), arguments.at(5).toInt(), arguments.at(6).toInt());
    return 2;
}
