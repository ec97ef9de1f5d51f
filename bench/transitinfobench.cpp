// The transit information of a message with many receivers: a relay receives a whole
// message for N receivers, all of them to be relayed, and the time from the transit
// information to its confirmation is taken (the relay receivers picked out, the transfer
// record built and saved, the folder placed, one journal row per receiver). Linear work
// takes about twice as long for twice the receivers.
//   build/bench/transitinfobench [receivers...]   (default 10000 20000 40000)
#include "cpacketmessage.h"
#include "cpacketmessageattachrequest.h"
#include "cpacketmessagesendingrequest.h"
#include "cpacketmessagetransitinfo.h"
#include "cpacketmessagetransitinfoconfirmation.h"
#include "ctestinstallation.h"
#include "ctransportjournals.h"
#include "protocolfixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

using namespace ManagerFixture;
using namespace ProtocolFixture;

namespace {

QByteArray recordOf(const QString& id, const QStringList& receivers, qint64* size)
{
    COrmixMessage message;
    message.messageId = id;
    message.sender = QStringLiteral("hq");
    message.senderFilteredName = Global::filteredName(message.sender);
    for (const QString& receiver : receivers)
        message.receivers.append({ receiver, receiver });
    QTemporaryDir scratch;
    message.save(QDir(scratch.path()));
    QFile file(QDir(scratch.path()).absoluteFilePath(MessageInfoFileName));
    file.open(QIODevice::ReadOnly);
    *size = message.totalSize;
    return file.readAll();
}

// Milliseconds from the transit information to the confirmation, or -1.
qint64 confirmTime(CConnectionManager* manager, CAbstractManagerOwner* owner, int count)
{
    const QString id = QStringLiteral("bench-%1").arg(count);
    QStringList receivers;
    for (int i = 0; i < count; ++i)
        receivers << QStringLiteral("r%1").arg(i);
    CPacketMessageSendingRequest offer;
    offer.messageId = id;
    CPacketMessage record;
    record.record = recordOf(id, receivers, &offer.size);
    CPacketMessageTransitInfo transit;
    transit.receivers = receivers;
    transit.route = QStringList{ QStringLiteral("hq") };

    CConnection connection(manager, owner);
    connection.establish(QStringLiteral("hq"));
    connection.send(frameOf(offer));
    connection.send(frameOf(record));
    connection.send(frameOf(CPacketMessageAttachRequest()));
    connection.packets();
    QElapsedTimer clock;
    clock.start();
    connection.send(frameOf(transit));
    qint64 elapsed = -1;
    for (int tick = 0; tick < 100 && elapsed < 0; ++tick) {
        for (const auto& packet : connection.packets()) {
            if (packet->type() == CPacketMessageTransitInfoConfirmation::Type)
                elapsed = clock.elapsed();
        }
        connection.protocol->tick();
    }
    // The connection ends, so that the next one with the same peer is not a duplicate.
    connection.peer->disconnectFromAbonent();
    connection.protocol->tick();
    return elapsed;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QList<int> counts;
    for (const QString& argument : application.arguments().mid(1))
        counts << argument.toInt();
    if (counts.isEmpty())
        counts = { 10000, 20000, 40000 };
    CTestInstallation tree;
    CSettings::resetShared();
    tree.writeSetting(QStringLiteral("Debug/transportTransit"), false);
    if (!writeAbonents(QStringLiteral("own"), { AbonentSpec(QStringLiteral("hq")) })
        || !CTransportJournals::instance()->open()) {
        std::fprintf(stderr, "the installation could not be made\n");
        return 1;
    }
    CManagerOwnerStandIn owner;
    CConnectionManager manager(&owner);
    manager.init();
    std::printf("receivers  ms to confirm\n");
    for (int count : qAsConst(counts))
        std::printf("%9d  %lld\n", count, static_cast<long long>(confirmTime(&manager, &owner, count)));
    CTransportJournals::deleteInstance();
    return 0;
}
