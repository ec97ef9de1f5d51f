// The attachments of one message at the receiving daemon: a peer scripted frame by
// frame offers a message with N attachments of one byte each, and the time from its
// record to the last attachment held is taken (each attachment asked for, created,
// written and flushed). Linear work takes about twice as long for twice the
// attachments; a count above the most a message may carry is refused at its record.
//   build/bench/attachmentsbench [attachments...]   (default 2500 5000 10000 100000)
#include "cpacketerror.h"
#include "cpacketmessage.h"
#include "cpacketmessageattach.h"
#include "cpacketmessageattachrequest.h"
#include "cpacketmessageattachresponse.h"
#include "cpacketmessagesendingrequest.h"
#include "creceivingbench.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

using namespace ProtocolFixture;

namespace {

QByteArray recordOf(const QString& id, int attachments, qint64* size)
{
    COrmixMessage message;
    message.messageId = id;
    message.sender = QStringLiteral("hq");
    message.senderFilteredName = Global::filteredName(message.sender);
    message.receivers.append({ QStringLiteral("own"), QStringLiteral("own") });
    for (int i = 0; i < attachments; ++i)
        message.attachments.append({ QStringLiteral("a%1").arg(i), QString(), QString(), 1, 1 });
    QTemporaryDir scratch;
    message.save(QDir(scratch.path()));
    QFile file(QDir(scratch.path()).absoluteFilePath(MessageInfoFileName));
    file.open(QIODevice::ReadOnly);
    *size = message.totalSize;
    return file.readAll();
}

struct Run
{
    qint64 milliseconds = -1;
    int held = 0;      // attachments the receiver asked for and got
    bool refused = false;
};

Run receive(CConnectionManager* manager, CManagerOwnerStandIn* owner, int count)
{
    const QString id = QStringLiteral("bench-%1").arg(count);
    CPacketMessageSendingRequest offer;
    offer.messageId = id;
    CPacketMessage record;
    record.record = recordOf(id, count, &offer.size);
    CPacketMessageAttach part;
    part.part = QByteArray(1, 'x');
    part.last = true;

    Run run;
    CConnection connection(manager, owner);
    connection.establish(QStringLiteral("hq"));
    connection.send(frameOf(offer));
    connection.packets();
    QElapsedTimer clock;
    clock.start();
    connection.send(frameOf(record));
    for (;;) {
        connection.send(frameOf(CPacketMessageAttachRequest()));
        QString asked;
        bool answered = false;
        for (const auto& packet : connection.packets()) {
            if (packet->type() == CPacketError::Type)
                run.refused = true;
            if (packet->type() == CPacketMessageAttachResponse::Type) {
                asked = static_cast<CPacketMessageAttachResponse&>(*packet).name;
                answered = true;
            }
        }
        if (!answered || asked.isEmpty())
            break;
        connection.send(frameOf(part));
        ++run.held;
    }
    run.milliseconds = clock.elapsed();
    CReceivingBench::end(connection);
    return run;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QList<int> counts = CReceivingBench::counts(application.arguments(), { 2500, 5000, 10000, 100000 });
    CReceivingBench bench;
    if (!bench.open({ { QStringLiteral("Details/transportProtocolFreeSpaceBuffer"), 0 } })) {
        std::fprintf(stderr, "the installation could not be made\n");
        return 1;
    }
    std::printf("attachments  held  ms  attachments/s\n");
    for (int count : counts) {
        const Run run = receive(bench.manager(), bench.owner(), count);
        if (run.refused) {
            std::printf("%11d  refused at the record after %lld ms\n", count, static_cast<long long>(run.milliseconds));
            continue;
        }
        std::printf("%11d  %4d  %lld  %.0f\n", count, run.held, static_cast<long long>(run.milliseconds),
                    run.milliseconds > 0 ? run.held * 1000.0 / run.milliseconds : 0.0);
    }
    return 0;
}
