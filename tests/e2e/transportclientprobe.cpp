// A client of ormixRelay's IPC port, run by the tests as another account (setpriv), so
// that the daemon meets a client of an account it did not start:
//
//   transportclientprobe <bin folder> <port> [notice...]
//       handshake (a hello without start folder), the notices, then "READY"; until its
//       input closes it prints each notice it hears that names a message or a path,
//       as "<packet type> <message id or path>". "REFUSED <reason>" when no handshake.
//   notices: deleted:<message id>  changed:<message id>  new:<message folder>
//            task:<task file>  deletable:<message id> (an answer to an automatic
//            deletion's question)
#include "ctransportipcclient.h"
#include "ctransportipcpackets.h"
#include "globalpaths.h"

#include <QCoreApplication>

#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace {

void print(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

bool sendNotice(CTransportIpcClient& client, const QString& notice)
{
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

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() < 3)
        return 2;
    Global::setApplicationDirOverride(arguments.at(1));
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
