// A client of the security daemon and of the single-start hub, run by the tests as
// another account (setpriv) so that the daemon meets a peer it did not start.
//
//   securityclientprobe <bin folder> write <port> <path> [contents]
//       handshake, one file request (contents "probe" unless given); prints the
//       result text or "DISCONNECTED"
//   securityclientprobe <bin folder> export <port> <path> [count]
//       handshake, count (1 unless given) log export requests; prints each result
//   securityclientprobe <bin folder> journal <port> <level>
//       handshake, one status request for message "m1" of the input journal
//   securityclientprobe <bin folder> singleapp <milliseconds> [close-at-ms]
//       joins the hub, prints "activate" or "close" for each command delivered,
//       optionally sends Close to every other instance; ends after the time

#include "cormixsingleappclient.h"
#include "cpacketexportlogs.h"
#include "cpacketfile.h"
#include "cpacketjournalmessagestatus.h"
#include "csacommandclose.h"
#include "csecuritytestclient.h"
#include "globalpaths.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {

void print(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Prints the result of each request, "DISCONNECTED" when no handshake.
int serve(quint16 port, const QVector<const CIpcPacket*>& requests)
{
    CSecurityTestClient client;
    if (!client.connectTo(port) || !client.handshake(Global::applicationDir().absolutePath())) {
        print(QStringLiteral("DISCONNECTED"));
        return 0;
    }
    for (const CIpcPacket* request : requests)
        print(client.request(*request).trimmed().replace(QLatin1Char('\n'), QLatin1Char(' ')));
    return 0;
}

int writeFile(quint16 port, const QString& path, const QByteArray& contents)
{
    CPacketFile request;
    request.path = path;
    request.contents = contents;
    return serve(port, { &request });
}

int exportLogs(quint16 port, const QString& path, int count)
{
    CPacketExportLogs request;
    request.path = path;
    return serve(port, QVector<const CIpcPacket*>(count, &request));
}

int journalStatus(quint16 port, int level)
{
    CPacketJournalMessageStatus request;
    request.tableName = QStringLiteral("inputMessages");
    request.level = level;
    request.messageId = QStringLiteral("m1");
    request.lastStatus = QStringLiteral("n");
    request.status = QStringLiteral(" new");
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
    if (arguments.at(2) == QLatin1String("export") && (arguments.size() == 5 || arguments.size() == 6))
        return exportLogs(quint16(arguments.at(3).toUInt()), arguments.at(4), arguments.value(5, QStringLiteral("1")).toInt());
    if (arguments.at(2) == QLatin1String("journal") && arguments.size() == 5)
        return journalStatus(quint16(arguments.at(3).toUInt()), arguments.at(4).toInt());
    if (arguments.at(2) == QLatin1String("singleapp"))
        return joinHub(application, arguments.at(3).toInt(), arguments.value(4).toInt());
    return 2;
}
