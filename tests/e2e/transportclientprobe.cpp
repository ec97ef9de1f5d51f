// A client of ormixRelay's IPC port, run by the tests as another account (setpriv), so
// that the daemon meets a client of an account it did not start:
//
//   transportclientprobe <bin folder> <port> listen
//       listens on the port of 127.0.0.1 as a program of another account would,
//       prints "LISTENING", and once its input closes "RECEIVED <bytes>", all that its
//       connections brought
//   transportclientprobe <bin folder> <port> hold <count>
//       opens up to count connections one after another, each through the handshake,
//       prints "HELD <n>", the number the relay let through, and keeps them until its
//       input closes
//   transportclientprobe <bin folder> <port> [notice...]
//       handshake (a hello without start folder), the notices, then "READY"; until its
//       input closes it prints each notice it hears that names a message or a path,
//       as "<packet type> <message id or path>". "REFUSED <reason>" when no handshake.
//   notices: deleted:<message id>  changed:<message id>  new:<message folder>
//            task:<task file>  deletable:<message id> (an answer to an automatic
//            deletion's question)
//            every:<message folder>:<message id> (a packet of every kind the relay's
//            packet factory makes but the stop, each naming that message, its folder or
//            a task file of its level; then a channel state request, "READY" once its
//            answer came)
#include "ctransportipcclient.h"
#include "ctransportipcpackets.h"
#include "ctransportipcpacketsfactory.h"
#include "globalpaths.h"

#include <QDir>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>
#include <memory>
#include <vector>
#include <poll.h>
#include <unistd.h>

namespace {

void print(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// The packet of the kind, its fields naming the message: its id, its folder, a task
// file beside it; a kind without such fields as made.
void aimAt(CIpcPacket& packet, const QString& folder, const QString& id)
{
    using namespace TransportIpc;
    const QString task = QDir(folder).absoluteFilePath(QStringLiteral("../../../tasks/toTransport/00000001.task"));
    switch (packet.type()) {
    case NewMessageType:
        static_cast<CPacketNewMessage&>(packet).dirType = 2;
        static_cast<CPacketNewMessage&>(packet).dirPath = folder;
        break;
    case UpdateMessageType:
        static_cast<CPacketUpdateMessage&>(packet).messageId = id;
        break;
    case MessageProgressType:
        static_cast<CPacketMessageProgress&>(packet).messageId = id;
        break;
    case TransmitInfoChangedType:
        static_cast<CPacketTransmitInfoChanged&>(packet).text = id;
        break;
    case NewTaskType:
        static_cast<CPacketNewTask&>(packet).text = QDir::cleanPath(task);
        break;
    case MessageDeletedType:
        static_cast<CPacketMessageDeleted&>(packet).dirType = 2;
        static_cast<CPacketMessageDeleted&>(packet).messageId = id;
        break;
    case AutoDeletionRequestType:
        static_cast<CPacketAutoDeletionRequest&>(packet).text = id;
        break;
    case AutoDeletionResponseType:
        static_cast<CPacketAutoDeletionResponse&>(packet).messageId = id;
        static_cast<CPacketAutoDeletionResponse&>(packet).canDelete = true;
        break;
    default:
        break;
    }
}

// Every kind the factory knows, so that a kind added later is sent too; the stop is
// the caller's own notice.
bool sendEveryKind(CTransportIpcClient& client, const QString& folder, const QString& id)
{
    client.read(0); // what came with the hello
    const CTransportIpcPacketsFactory factory;
    for (int type = 0; type < 256; ++type) {
        const std::unique_ptr<CIpcPacket> packet = factory.create(type);
        if (!packet || type == TransportIpc::StopTransportType)
            continue;
        aimAt(*packet, folder, id);
        client.send(*packet);
    }
    client.send(CPacketChannelsStateRequest());
    CTransportIpcClient::Result result = CTransportIpcClient::Ok;
    for (const CIpcPacket* packet = client.read(10000, &result); packet; packet = client.read(10000, &result)) {
        if (packet->type() == TransportIpc::ChannelsStateType)
            return true;
    }
    return false;
}

bool sendNotice(CTransportIpcClient& client, const QString& notice)
{
    if (notice.startsWith(QLatin1String("every:")))
        return sendEveryKind(client, notice.section(QLatin1Char(':'), 1, -2), notice.section(QLatin1Char(':'), -1));
    const QString value = notice.section(QLatin1Char(':'), 1);
    if (notice.startsWith(QLatin1String("deleted:"))) {
        CPacketMessageDeleted packet;
        packet.dirType = 2;
        packet.messageId = value;
        client.send(packet);
    } else if (notice.startsWith(QLatin1String("changed:"))) {
        CPacketTransmitInfoChanged packet;
        packet.text = value;
        client.send(packet);
    } else if (notice.startsWith(QLatin1String("new:"))) {
        CPacketNewMessage packet;
        packet.dirType = 2;
        packet.dirPath = value;
        client.send(packet);
    } else if (notice.startsWith(QLatin1String("task:"))) {
        CPacketNewTask packet;
        packet.text = value;
        client.send(packet);
    } else if (notice.startsWith(QLatin1String("deletable:"))) {
        CPacketAutoDeletionResponse packet;
        packet.messageId = value;
        packet.canDelete = true;
        client.send(packet);
    } else {
        return false;
    }
    return true;
}

// What the notice names, or empty for one that names no message.
QString named(const CIpcPacket& packet)
{
    switch (packet.type()) {
    case TransportIpc::NewMessageType:
        return static_cast<const CPacketNewMessage&>(packet).dirPath;
    case TransportIpc::UpdateMessageType:
        return static_cast<const CPacketUpdateMessage&>(packet).messageId;
    case TransportIpc::MessageProgressType:
        return static_cast<const CPacketMessageProgress&>(packet).messageId;
    case TransportIpc::NewTaskType:
        return static_cast<const CPacketNewTask&>(packet).text;
    case TransportIpc::AutoDeletionRequestType:
        return static_cast<const CPacketAutoDeletionRequest&>(packet).text;
    default:
        return QString();
    }
}

bool inputClosed()
{
    pollfd input { STDIN_FILENO, POLLIN, 0 };
    char byte = 0;
    return ::poll(&input, 1, 0) > 0 && ::read(STDIN_FILENO, &byte, 1) <= 0;
}

int listenAsAnother(quint16 port)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, port)) {
        print(QStringLiteral("NOT LISTENING ") + server.errorString());
        return 0;
    }
    print(QStringLiteral("LISTENING"));
    std::vector<std::unique_ptr<QTcpSocket>> connections;
    qint64 received = 0;
    while (!inputClosed()) {
        if (server.waitForNewConnection(50))
            connections.emplace_back(server.nextPendingConnection());
        for (const std::unique_ptr<QTcpSocket>& connection : connections) {
            connection->waitForReadyRead(10);
            received += connection->readAll().size();
        }
    }
    print(QStringLiteral("RECEIVED %1").arg(received));
    return 0;
}

int holdConnections(quint16 port, int count)
{
    std::vector<std::unique_ptr<CTransportIpcClient>> held;
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<CTransportIpcClient>();
        CTransportIpcClient::Result result = client->connectToDaemon(port, 10000);
        if (result == CTransportIpcClient::Ok)
            result = client->handshake(QStringLiteral("holder"), QString(), 10000);
        if (result == CTransportIpcClient::Ok)
            held.push_back(std::move(client));
    }
    print(QStringLiteral("HELD %1").arg(held.size()));
    while (!inputClosed()) {
        for (const std::unique_ptr<CTransportIpcClient>& client : held)
            client->read(10);
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() < 3)
        return 2;
    Global::setApplicationDirOverride(arguments.at(1));
    if (arguments.value(3) == QLatin1String("listen"))
        return listenAsAnother(quint16(arguments.at(2).toUInt()));
    if (arguments.value(3) == QLatin1String("hold"))
        return holdConnections(quint16(arguments.at(2).toUInt()), arguments.value(4).toInt());
    CTransportIpcClient client;
    CTransportIpcClient::Result result = client.connectToDaemon(quint16(arguments.at(2).toUInt()), 10000);
    if (result == CTransportIpcClient::Ok)
        result = client.handshake(QStringLiteral("probe"), QString(), 10000);
    if (result != CTransportIpcClient::Ok) {
        print(QStringLiteral("REFUSED ") + CTransportIpcClient::resultText(result));
        return 0;
    }
    for (const QString& notice : arguments.mid(3)) {
        if (!sendNotice(client, notice))
            return 2;
    }
    client.flush(10000);
    print(QStringLiteral("READY"));
    while (!inputClosed()) {
        const CIpcPacket* packet = client.read(100, &result);
        if (!packet && result != CTransportIpcClient::TimedOut)
            break;
        const QString name = packet ? named(*packet) : QString();
        if (!name.isEmpty())
            print(QStringLiteral("%1 %2").arg(packet->type()).arg(name));
    }
    return 0;
}
