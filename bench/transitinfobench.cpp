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
#include "creceivingbench.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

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
qint64 confirmTime(CConnectionManager* manager, CManagerOwnerStandIn* owner, int count)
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
    CReceivingBench::end(connection);
    return elapsed;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QList<int> counts = CReceivingBench::counts(application.arguments(), { 10000, 20000, 40000 });
    CReceivingBench bench;
    if (!bench.open({ { QStringLiteral("Debug/transportTransit"), false } })) {
        std::fprintf(stderr, "the installation could not be made\n");
        return 1;
    }
    std::printf("receivers  ms to confirm\n");
    for (int count : counts)
        std::printf("%9d  %lld\n", count, static_cast<long long>(confirmTime(bench.manager(), bench.owner(), count)));
    return 0;
}
