// Guards the sending direction of the transport protocol against a peer scripted frame
// by frame: the offer and its answers, the record, attachments in parts with resumption,
// the checks while sending, files that change under the transfer, and the bookkeeping
// once the peer confirms the delivery.
#include "../../store/cjournalfixture.h"
#include "_ctransportipcproxy.h"
#include "cjournalsmanager.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "cpacketerror.h"
#include "cpacketmessage.h"
#include "cpacketmessageattach.h"
#include "cpacketmessageattachresponse.h"
#include "cpacketmessagesendingrequest.h"
#include "cpacketmessagesendingresponse.h"
#include "cpacketmessagetransitinfo.h"
#include "cpacketmessagetransitinfoconfirmation.h"
#include "ctask.h"
#include "ctaskmessagestatus.h"
#include "ctestinstallation.h"
#include "ctransportjournals.h"
#include "protocolfixture.h"

#include <QtTest>

using namespace ManagerFixture;
using namespace ProtocolFixture;

namespace {

using Packets = QList<QSharedPointer<CPacket>>;

// Deterministic filler: byte i is (i * 7 + seed) % 251, so seed 1 gives 1, 8, 15, … and two seeds
// give different contents. A corrupted, shifted or truncated transfer therefore fails a
// byte-for-byte compare instead of matching by chance.
QByteArray bytesOf(int size, int seed)
{
    // Starts zero-filled and is overwritten in full; a size of 0 skips the loop and yields an
    // empty array, which is how the empty attachment in attachmentsInParts is made.
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed) % 251);
    return bytes;
}

// Turns the packets into their type numbers as decimal strings, in the order they were sent. A
// failed QCOMPARE then prints two readable lists such as {"71", "75"}.
QStringList typesOf(const Packets& packets)
{
    QStringList types;
    for (const auto& packet : packets)
        types << QString::number(packet->type());
    return types;
}

// Frames a sending response with a raw integer code rather than the enum, so offerAnswers can also
// feed a code the protocol does not know (9).
QByteArray response(int code)
{
    CPacketMessageSendingResponse packet;
    packet.code = code;
    return frameOf(packet);
}

// The peer asks for an attachment by name, starting at a byte offset. The tests send an empty name
// once the peer wants no more attachments; after that the hash checks and the transit information
// follow.
QByteArray attachResponse(const QString& name, qint64 position)
{
    CPacketMessageAttachResponse packet;
    packet.name = name;
    packet.position = position;
    return frameOf(packet);
}

// The peer's confirmation that the delivery is complete. With asInput true, the hq receiver gets
// the delivered status; with false, it keeps only "created".
QByteArray confirmation(bool asInput)
{
    CPacketMessageTransitInfoConfirmation packet;
    packet.asInput = asInput;
    return frameOf(packet);
}

// An error frame from the peer. With whileReceiving true, peerReceivingErrorSkips expects this
// side to give up the current message; errors sent by this side carry false.
QByteArray peerError(bool whileReceiving)
{
    CPacketError packet;
    packet.whileReceiving = whileReceiving;
    return frameOf(packet);
}

// One attachment to write: its file name under files/ and its exact contents.
struct Attach
{
    QString name;
    QByteArray bytes;
};

// A message folder with real attachment bytes, its transfer record and a "created"
// history per receiver.
QString writeFullMessage(const QDir& parent, const QString& folder, const QString& id, const QStringList& receivers,
                         const QList<Attach>& attaches, const QString& sender = QStringLiteral("own"))
{
    // Any failed write, or a save that returns a non-empty error text, ends the function with an
    // empty path. Callers check for that with QVERIFY or isEmpty before going on.
    const QDir dir(parent.absoluteFilePath(folder));
    COrmixMessage message;
    message.messageId = id;
    message.sender = sender;
    message.senderFilteredName = Global::filteredName(sender);
    for (const QString& receiver : receivers)
        message.receivers.append({ receiver, Global::filteredName(receiver) });
    // The files folder is created even when there are no attachments, so an empty list still gives
    // the layout the loader reads.
    Global::makePath(QDir(dir.absoluteFilePath(QStringLiteral("files"))));
    for (const Attach& attach : attaches) {
        MessageAttach record;
        record.name = attach.name;
        // Stored size and size both equal the byte count, so no case in this file involves
        // compression or a stored size that differs.
        record.size = record.storedSize = attach.bytes.size();
        message.attachments.append(record);
        QFile file(dir.absoluteFilePath(QStringLiteral("files/") + attach.name));
        if (!file.open(QIODevice::WriteOnly) || file.write(attach.bytes) != attach.bytes.size())
            return QString();
    }
    // The message record is saved first and its transfer record right after. CTransmitInfo is
    // built from the loaded receivers, so each receiver starts with an entry of its own.
    if (!message.save(dir).isEmpty() || !CTransmitInfo(message, QDateTime::currentDateTime()).save(dir).isEmpty())
        return QString();
    CMessageStatuses statuses;
    statuses.messageId = id;
    // Statuses are keyed by filtered name, one model per receiver, each starting with a single
    // Created entry. The delivery test later appends to these same histories.
    for (const MessageAbonent& receiver : qAsConst(message.receivers))
        statuses.insertModel(receiver.filteredName)->addStatus(QDateTime::currentDateTime(), CMessageStatusModel::Created, QString());
    // The returned path is absolute, so later paths built from it (files/a.bin, message.info) are
    // absolute too.
    return statuses.save(dir).isEmpty() ? dir.absolutePath() : QString();
}

// "progress/state" of each receiver's entry, in record order.
QStringList transmitEntries(const QString& path, bool* paused = nullptr)
{
    CTransmitInfo info;
    if (!info.load(QDir(path)).isEmpty())
        return { QStringLiteral("unreadable") };
    // paused is written only after a successful load; on failure the caller's initial value stays.
    if (paused)
        *paused = info.paused;
    QStringList entries;
    for (const CTransmitInfo::Info* entry : info.infos())
        entries << QStringLiteral("%1 %2/%3").arg(entry->receiver).arg(entry->progress).arg(entry->state);
    return entries;
}

// The percent a transfer of the record and sent bytes of the attachment has reached.
int percentAfter(const QString& path, qint64 sent, qint64 attachSize)
{
    // The record counts toward the total as well as the attachment. Example: a 400-byte
    // message.info with 500 of 3000 bytes sent gives (400 + 500) * 100 / 3400 = 26, since integer
    // division truncates 26.47.
    const qint64 record = QFileInfo(path + QStringLiteral("/message.info")).size();
    return int((record + sent) * 100 / (record + attachSize));
}

bool isPaused(const QString& path)
{
    // Stays false when the record cannot be read, because transmitEntries then returns without
    // touching it.
    bool paused = false;
    transmitEntries(path, &paused);
    return paused;
}

// Notes the transfer record of one folder as it is on disk when the statuses of a
// delivery have just been saved (the auto deletion is asked right then).
class CStatusesWatchingOwner : public CManagerOwnerStandIn
{
public:
    // The base override runs first so its own bookkeeping is kept; the record is then read from
    // disk at that exact moment. This shows whether the statuses were saved before the transfer
    // record was updated.
    void autoDeleteChecked(const QString& messageId) override
    {
        CManagerOwnerStandIn::autoDeleteChecked(messageId);
        // With no path set, nothing is captured, and entriesAtStatuses stays empty for tests that
        // never set watchedPath.
        if (!watchedPath.isEmpty())
            entriesAtStatuses = transmitEntries(watchedPath);
    }

    // Folder whose record is snapshotted; set by the delivery test before the message is loaded.
    QString watchedPath;
    // Entries as transmitEntries formats them, taken at the latest autoDeleteChecked call.
    QStringList entriesAtStatuses;
};

} // namespace

// Each slot drives one connection to peer hq through the fixture's CConnection. It sends framed
// packets, ticks the protocol by hand, and checks the packet types sent back, the outgoing state,
// the work log and the files on disk.
class tst_TransportSending : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void offerAnswers_data();
    void offerAnswers();
    void refusalOffersTheNext();
    void busyPeerIsOfferedAgain();
    void messageTakenElsewhereOvertakesNothing();
    void attachmentsInParts();
    void resumesFromPeersPosition();
    void refusedAttachmentRequest_data();
    void refusedAttachmentRequest();
    void answersTakenOnlyUnderTheirCheck_data();
    void answersTakenOnlyUnderTheirCheck();
    void changedAttachment_data();
    void changedAttachment();
    void checksWhileSending_data();
    void checksWhileSending();
    void pauseHoldsOrComesTooLate_data();
    void pauseHoldsOrComesTooLate();
    void silentPeer_data();
    void silentPeer();
    void peerReceivingErrorSkips();
    void stopKeepsProgress();
    void deliveryConfirmationMarksTheServedReceivers_data();
    void deliveryConfirmationMarksTheServedReceivers();

private:
    // An output message for hq, loaded by the manager; its folder path.
    QString queueOutput(const QString& id, const QList<Attach>& attaches, const QStringList& receivers = { "hq" });
    // Offered, answered 0, record sent, the first attachment asked for.
    void acceptOffer(CConnection& connection);
    // The offer accepted, the first attachment asked for from 0, its first part sent with
    // that much room on the channel.
    void sendFirstPart(CConnection& connection, int space);
    // Parts sent until the attachment's last one; their bytes.
    QByteArray collectParts(CConnection& connection, int* parts = nullptr);

    // Declared in this order, but cleanup resets them explicitly in reverse, because the manager
    // was given a raw pointer to the owner.
    std::unique_ptr<CTestInstallation> m_installation;
    std::unique_ptr<CStatusesWatchingOwner> m_owner;
    std::unique_ptr<CConnectionManager> m_manager;
};

// Every test starts from a fresh installation with shared settings reset, so folders, queues and
// settings from one row do not leak into the next.
void tst_TransportSending::init()
{
    m_installation = std::make_unique<CTestInstallation>();
    CSettings::resetShared();
    m_owner = std::make_unique<CStatusesWatchingOwner>();
    // The manager keeps the owner's raw pointer; the owner must outlive it, which cleanup's order
    // ensures.
    m_manager = std::make_unique<CConnectionManager>(m_owner.get());
    // Hooks the owner up so auto-deletion requests reach autoDeleteChecked, where the watching
    // owner takes its snapshot.
    watchAutoDeletion(*m_manager, *m_owner);
    // Abonents must exist before the manager's init. far is reached through hq and west through
    // north, so a message for far goes out on the hq connection.
    QVERIFY(writeAbonents("own", { AbonentSpec("hq"), AbonentSpec("north"), AbonentSpec("far", "hq"), AbonentSpec("west", "north") }));
    m_manager->init();
}

void tst_TransportSending::cleanup()
{
    // The manager goes first, while the owner it points to still exists. The journal singletons
    // are dropped so the next test opens fresh ones. The installation goes last, after everything
    // that used its folders.
    m_manager.reset();
    m_owner.reset();
    CTransportJournals::deleteInstance();
    CJournalsManager::deleteInstance();
    m_installation.reset();
}

QString tst_TransportSending::queueOutput(const QString& id, const QList<Attach>& attaches, const QStringList& receivers)
{
    // The folder name is "0000000" plus the id's last character, so "m1" goes to "00000001". Ids
    // queued in one test must therefore differ in their last character.
    const QString path = writeFullMessage(Global::outputMessagesDir(0), QStringLiteral("0000000%1").arg(id.right(1)), id,
                                          receivers, attaches);
    // Loading is skipped on failure, so the caller's empty path is the only sign that the write
    // failed.
    if (!path.isEmpty())
        m_manager->queues()->loader()->loadNewMessage(MessageDirOutput, path);
    return path;
}

void tst_TransportSending::acceptOffer(CConnection& connection)
{
    // The offer and the check that follows the handshake must be the first things sent on a new
    // connection to hq.
    QCOMPARE(connection.establish("hq"), (QStringList{ "69", "1" }));
    // Answer 0 (ready): the record and the first attachment request are expected at once, leaving
    // the transfer waiting for the peer's choice of attachment.
    connection.send(response(0));
    const Packets sent = connection.packets();
    QCOMPARE(typesOf(sent), (QStringList{ "71", "75" }));
    QCOMPARE(connection.protocol->outgoingState(), int(COutgoingTransfer::AttachRequested));
}

void tst_TransportSending::sendFirstPart(CConnection& connection, int space)
{
    // With no room on the channel, accepting the offer cannot push any attachment bytes. Only
    // after the room is set does one tick send exactly one part of at most that size.
    connection.own->setFreeWriteSpace(0);
    acceptOffer(connection);
    connection.send(attachResponse("a.bin", 0));
    connection.own->setFreeWriteSpace(space);
    // Without this explicit tick, the parts would stay queued, since free space alone triggers
    // nothing in this setup.
    connection.protocol->tick();
    QCOMPARE(connection.sent(), QStringList{ "77" });
}

// Concatenates the attachment parts in order, skipping other packet types, until one is marked
// last. The count is written only when a last part arrives. After 1000 ticks without one, the
// partial bytes are returned so the caller's compare fails instead of hanging.
QByteArray tst_TransportSending::collectParts(CConnection& connection, int* parts)
{
    QByteArray bytes;
    int count = 0;
    for (int tick = 0; tick < 1000; ++tick) {
        for (const auto& packet : connection.packets()) {
            if (packet->type() != CPacketMessageAttach::Type)
                continue;
            const auto& part = static_cast<const CPacketMessageAttach&>(*packet);
            bytes += part.part;
            ++count;
            if (part.last) {
                if (parts)
                    *parts = count;
                return bytes;
            }
        }
        // A tick is needed between batches because further parts go out only on the protocol's own
        // ticks.
        connection.protocol->tick();
    }
    return bytes;
}

void tst_TransportSending::offerAnswers_data()
{
    // code is the peer's answer, state the outgoing state afterwards, sent the packet types this
    // side sends in reply, workLog the first line logged (empty when nothing is logged).
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QString>("workLog");

    QTest::newRow("0 ready")
        << int(CPacketMessageSendingResponse::AnswerReady) << 5 << QStringList{ "71", "75" } << "0 Получатель 'hq' готов принять сообщение с id 'm1'";
    // No packet carries the resume position here, so only the attachment request goes out and the
    // log stays empty until the peer names a byte.
    QTest::newRow("1 holds a part")
        << int(CPacketMessageSendingResponse::AnswerResume) << 5 << QStringList{ "75" } << ""; // from which byte comes with the next answer
    QTest::newRow("2 holds it all")
        << int(CPacketMessageSendingResponse::AnswerHeld) << 7 << QStringList{ "73" } << "0 У получателя 'hq' уже есть сообщение с id 'm1'";
    // The %1 is filled in the test with the message's total size as formatted by sizeToString.
    QTest::newRow("3 no space") << int(CPacketMessageSendingResponse::AnswerNoSpace) << 2 << QStringList{ "67" }
                                << "1 У получателя 'hq' недостаточно места для приема сообщения с id 'm1' размером %1";
    QTest::newRow("4 no level") << int(CPacketMessageSendingResponse::AnswerNoLevel) << 2 << QStringList{ "67" }
                                << "2 У получателя 'hq' нет необходимого уровня секретности для приема сообщения с id 'm1' секретностью 0";
    QTest::newRow("5 no access") << int(CPacketMessageSendingResponse::AnswerNoAccess) << 2 << QStringList{ "67" }
                                 << "2 У получателя 'hq' не удалось произвести запись в каталог секретностью 0 для приема сообщения с id 'm1'";
    // Not refused: offered again at the recheck, and meanwhile this side has work.
    QTest::newRow("6 elsewhere") << int(CPacketMessageSendingResponse::AnswerBusy) << 2 << QStringList{}
                                 << "0 Получатель 'hq' в настоящий момент принимает сообщение с id 'm1' от другого абонента или по другому каналу";
    QTest::newRow("7 transit loop") << int(CPacketMessageSendingResponse::AnswerOwnMessage) << 2 << QStringList{ "67" }
                                    << "2 Получатель 'hq' сообщает о зацикленности транзитного маршрута при передаче сообщения с id 'm1'. "
                                       "Сообщение ставится на паузу.";
    // A code outside the known answers sends nothing and logs nothing, leaving state 3.
    QTest::newRow("unknown code") << 9 << 3 << QStringList{} << "";
}

void tst_TransportSending::offerAnswers()
{
    QFETCH(int, code);
    QFETCH(int, state);
    QFETCH(QStringList, sent);
    QFETCH(QString, workLog);

    const QString path = queueOutput("m1", { { "a.bin", bytesOf(100, 1) } });
    CConnection connection(m_manager.get(), m_owner.get());
    QCOMPARE(connection.establish("hq"), (QStringList{ "69", "1" }));
    // Cleared after the handshake so that value(0) is the first line caused by the answer itself.
    m_owner->workLog.clear();
    connection.send(response(code));
    // Each packet is followed by a tick: a refused message is not offered again.
    const Packets packets = connection.packets();
    // packets() includes what the ticks after the answer produced, so a refused message offered
    // again would show up here as an extra packet.
    QCOMPARE(typesOf(packets), sent);
    QCOMPARE(connection.protocol->outgoingState(), state);
    COrmixMessage message;
    QVERIFY(message.load(QDir(path)).isEmpty());
    // Only the no-space answer carries a size, so only that row's text is formatted.
    QCOMPARE(m_owner->workLog.value(0), code == 3 ? workLog.arg(Global::sizeToString(message.totalSize)) : workLog);
    // Only the transit-loop answer (7) pauses the message, both in its record on disk and in hq's
    // queue.
    QCOMPARE(isPaused(path), code == 7);
    QCOMPARE(queueOf(m_manager->queues()->abonent("hq")).contains("paused:m1"), code == 7);

    if (code == 0) {
        QFile record(message.filePath);
        QVERIFY(record.open(QIODevice::ReadOnly));
        // The record packet must carry message.info byte for byte, read from the path the loaded
        // message reports.
        QCOMPARE(packets.first().staticCast<CPacketMessage>()->record, record.readAll());
    } else if (code == 2) {
        const auto info = packets.first().staticCast<CPacketMessageTransitInfo>();
        // An own output message sends its transit information with hq as the only receiver and an
        // empty route.
        QCOMPARE(info->receivers, QStringList{ "hq" });
        QCOMPARE(info->route, QStringList());
    }
}

// The peer takes the message over another connection, one that crossed this one and
// is ending: the message is offered again at the next recheck on this connection, not
// left for a later call.
void tst_TransportSending::busyPeerIsOfferedAgain()
{
    // A message without attachments keeps the offer cycle short: the only thing awaited is the
    // repeated offer.
    queueOutput("m1", {});
    CConnection connection(m_manager.get(), m_owner.get());
    QCOMPARE(connection.establish("hq"), (QStringList{ "69", "1" }));
    connection.send(response(CPacketMessageSendingResponse::AnswerBusy));
    // Busy is not a refusal; nothing is sent right away and the message stays queued.
    QCOMPARE(connection.sent(), QStringList());
    // The same offer and check reappear on this connection within the bound given to
    // tickUntilSent.
    QCOMPARE(connection.tickUntilSent(5000), (QStringList{ "69", "1" }));
}

// The first message of the queue waits for the recheck while the peer takes it over
// another connection; the one offered after it goes on meanwhile, not reset at every
// recheck for the one that waits.
void tst_TransportSending::messageTakenElsewhereOvertakesNothing()
{
    queueOutput("m1", {});
    queueOutput("m2", { { "a.bin", bytesOf(3000, 1) } });
    // smallSize is raised to 1000 so m2's 3000 bytes count as a large transfer that the periodic
    // checks would act on.
    CTransportProtocol::Limits limits = TestLimits;
    limits.smallSize = 1000;
    CConnection connection(m_manager.get(), m_owner.get(), QString(), 1, limits);
    // A full channel lets the test see the offer of m2 on its own, before any parts could follow.
    connection.own->setFreeWriteSpace(0);
    QCOMPARE(connection.establish("hq"), (QStringList{ "69", "1" }));
    connection.send(response(CPacketMessageSendingResponse::AnswerBusy));
    const Packets next = connection.packets();
    QCOMPARE(typesOf(next), QStringList{ "69" });
    // m2 is offered right after m1's busy answer, rather than the connection waiting for m1's
    // recheck.
    QCOMPARE(next.first().staticCast<CPacketMessageSendingRequest>()->messageId, QStringLiteral("m2"));
    connection.send(response(CPacketMessageSendingResponse::AnswerReady));
    QCOMPARE(connection.sent(), (QStringList{ "71", "75" }));
    connection.send(attachResponse("a.bin", 0));
    // 500 bytes of room lets out exactly one part on the next tick.
    connection.own->setFreeWriteSpace(500);
    connection.protocol->tick();
    QCOMPARE(connection.sent(), QStringList{ "77" });
    // No events meanwhile: the protocol's own timer must not tick.
    QThread::msleep(TestLimits.recheckInterval + 20);
    connection.protocol->tick();
    // Another part of m2 is the only thing sent: m2 was neither reset nor replaced by a new offer
    // of m1.
    QCOMPARE(connection.sent(), QStringList{ "77" });
}

void tst_TransportSending::refusalOffersTheNext()
{
    queueOutput("m1", {});
    queueOutput("m2", {});
    CConnection connection(m_manager.get(), m_owner.get());
    // The handshake is done step by step instead of with establish, so the first offer can be read
    // on its own.
    connection.protocol->tick();
    connection.send(version(16));
    connection.sent();
    connection.send(card("hq"));
    // Proving the peer with an empty byte string completes the handshake; the first offer follows
    // right away.
    connection.prove("hq", QByteArray());
    const Packets first = connection.packets();
    QCOMPARE(typesOf(first), QStringList{ "69" });
    // Code 3 (no space) refuses the first message, and the other one is offered on the same
    // connection.
    connection.send(response(3));
    const Packets next = connection.packets();
    QCOMPARE(typesOf(next), QStringList{ "69" });
    const QStringList ids{ first.first().staticCast<CPacketMessageSendingRequest>()->messageId,
                           next.first().staticCast<CPacketMessageSendingRequest>()->messageId };
    // Compared as a set: the test requires both ids to be offered once each, in either order.
    QCOMPARE(QSet<QString>(ids.begin(), ids.end()), (QSet<QString>{ "m1", "m2" }));
}

void tst_TransportSending::attachmentsInParts()
{
    const QByteArray first = bytesOf(2500, 1);
    // Size 0: the second attachment exercises the empty-file path.
    const QByteArray second = bytesOf(0, 2);
    queueOutput("m1", { { "a.bin", first }, { "b.bin", second } });
    CConnection connection(m_manager.get(), m_owner.get());
    // 1000 bytes of room per send, so 2500 bytes are expected to go out as 3 parts.
    connection.own->setFreeWriteSpace(1000);
    acceptOffer(connection);
    connection.send(attachResponse("a.bin", 0));
    int parts = 0;
    // The parts must rebuild the first attachment exactly.
    QCOMPARE(collectParts(connection, &parts), first);
    QCOMPARE(parts, 3);
    // After the last part of an attachment, the next request is only due and is sent on the
    // following tick, not at once.
    QCOMPARE(connection.protocol->outgoingState(), int(COutgoingTransfer::AttachRequestDue));

    // An empty attachment is one empty last part, sent with the answer.
    connection.protocol->tick();
    QCOMPARE(connection.sent(), QStringList{ "75" });
    connection.send(attachResponse("b.bin", 0));
    const Packets empty = connection.packets();
    // The answer to an empty attachment's request brings the empty last part and the next request
    // together.
    QCOMPARE(typesOf(empty), (QStringList{ "77", "75" }));
    QVERIFY(empty.first().staticCast<CPacketMessageAttach>()->part.isEmpty());
    QVERIFY(empty.first().staticCast<CPacketMessageAttach>()->last);

    // Hash checks come before the transit information, for a peer of an older version
    // that places the message at once, and after it, even with the periodic ones off.
    connection.send(attachResponse(QString(), 0));
    QCOMPARE(connection.sent(), (QStringList{ "1", "73", "1" }));
    QCOMPARE(connection.protocol->outgoingState(), int(COutgoingTransfer::TransitInfoSent));
    // The connection still has work (waiting for the confirmation), so it counts as useful.
    QVERIFY(connection.protocol->useful());
}

void tst_TransportSending::resumesFromPeersPosition()
{
    const QByteArray first = bytesOf(3000, 1);
    const QByteArray second = bytesOf(4000, 2);
    const QString path = queueOutput("m1", { { "a.bin", first }, { "b.bin", second } });
    CConnection connection(m_manager.get(), m_owner.get());
    QCOMPARE(connection.establish("hq"), (QStringList{ "69", "1" }));
    // Answer 1 (resume) skips the record: only the attachment request goes out, and the peer names
    // the byte to resume from.
    connection.send(response(1));
    QCOMPARE(connection.sent(), QStringList{ "75" });

    // A full channel holds the parts back.
    connection.own->setFreeWriteSpace(0);
    // Asking for b.bin from byte 1000 means a.bin is already complete at the peer.
    connection.send(attachResponse("b.bin", 1000));
    QCOMPARE(connection.sent(), QStringList());
    const qint64 record = QFileInfo(path + "/message.info").size();
    // Progress counts the record, the whole of a.bin and the first 1000 bytes of b.bin. With a
    // 400-byte record, that is 4400 of 7400.
    QCOMPARE(connection.protocol->outgoingProgress().transmitted(), record + 3000 + 1000);
    // The log line gives the same sum as the resume point and the record plus both attachments as
    // the total.
    QCOMPARE(m_owner->workLog.filter("уже есть часть"),
             QStringList{ QStringLiteral("0 У получателя 'hq' уже есть часть сообщения с id 'm1': передача продолжается с байта %1 из %2")
                              .arg(record + 3000 + 1000)
                              .arg(record + 3000 + 4000) });
    connection.own->setFreeWriteSpace(500);
    connection.protocol->tick();
    const Packets packets = connection.packets();
    QCOMPARE(typesOf(packets), QStringList{ "77" });
    // The first part starts exactly at the peer's position and is capped by the 500 bytes of room.
    QCOMPARE(packets.first().staticCast<CPacketMessageAttach>()->part, second.mid(1000, 500));
    // The remainder from byte 1500 must follow without gaps or repeats.
    QCOMPARE(collectParts(connection), second.mid(1500));
}

void tst_TransportSending::refusedAttachmentRequest_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("position");

    // afterWhole makes the test send all of a.bin first, so the request goes back to an attachment
    // already finished.
    QTest::addColumn<bool>("afterWhole"); // a.bin was sent whole first

    QTest::newRow("foreign name") << "other.bin" << qint64(0) << false;
    QTest::newRow("outside the folder") << "../message.info" << qint64(0) << false;
    // a.bin has 100 bytes, so 101 lies past its end.
    QTest::newRow("past the end") << "a.bin" << qint64(101) << false;
    // A receiver asks from where its file ends, which is short of the attachment's end.
    QTest::newRow("at the end") << "a.bin" << qint64(100) << false;
    // A receiver walks the attachments in their order, and never back.
    QTest::newRow("one already sent whole") << "a.bin" << qint64(0) << true;
}

void tst_TransportSending::refusedAttachmentRequest()
{
    QFETCH(QString, name);
    QFETCH(qint64, position);
    QFETCH(bool, afterWhole);

    const QString path = queueOutput("m1", { { "a.bin", bytesOf(100, 1) }, { "b.bin", bytesOf(50, 2) } });
    CConnection connection(m_manager.get(), m_owner.get());
    acceptOffer(connection);
    // a.bin is sent whole and the next request is put out, so the transfer is again waiting in
    // AttachRequested when the request that goes back arrives.
    if (afterWhole) {
        connection.send(attachResponse("a.bin", 0));
        collectParts(connection);
        connection.protocol->tick();
        QCOMPARE(connection.protocol->outgoingState(), int(COutgoingTransfer::AttachRequested));
    }
    connection.send(attachResponse(name, position));
    const Packets packets = connection.packets();
    // Each refused request brings an error frame and then another packet, and ends the transfer
    // without a pause.
    QCOMPARE(typesOf(packets), (QStringList{ "68", "67" }));
    // The error is marked as not while receiving: the fault lies with the peer's request, not with
    // this side receiving.
    QVERIFY(!packets.first().staticCast<CPacketError>()->whileReceiving);
    QCOMPARE(connection.protocol->outgoingState(), int(COutgoingTransfer::Nothing));
    // A bad request from the peer must not pause the message: it stays eligible for another try.
    QVERIFY(!isPaused(path));
}

void tst_TransportSending::answersTakenOnlyUnderTheirCheck_data()
{
    // confirmation selects which answer is put under test; sent picks how its check frame arrives;
    // taken is whether this side acts on it.
    QTest::addColumn<bool>("confirmation"); // else the attachment answer
    QTest::addColumn<QString>("sent");      // how the peer sends it
    QTest::addColumn<bool>("taken");

    // Both answers get the same four ways of arriving.
    for (const bool confirmation : { false, true }) {
        const QString packet = confirmation ? "confirmation" : "attachment answer";
        QTest::newRow(qPrintable(packet + ", its check matches")) << confirmation << "checked" << true;
        QTest::newRow(qPrintable(packet + ", its check fails")) << confirmation << "wrong check" << false;
        QTest::newRow(qPrintable(packet + ", no check until the answer time-out")) << confirmation << "no check" << false;
        QTest::newRow(qPrintable(packet + " of an older version, no check")) << confirmation << "older peer" << true;
    }
}

// The peer's choice of attachment decides which bytes it keeps, its confirmation what
// this side reports: neither counts before the check the peer sends right after it,
// unless the peer is of a version that sends none.
void tst_TransportSending::answersTakenOnlyUnderTheirCheck()
{
    QFETCH(bool, confirmation);
    QFETCH(QString, sent);
    QFETCH(bool, taken);

    const QString path = queueOutput("m1", { { "a.bin", bytesOf(100, 1) } });
    CConnection connection(m_manager.get(), m_owner.get());
    // The second argument sets up a peer of an older version that sends no check after its
    // answers.
    connection.establish("hq", sent == "older peer");
    connection.send(response(0));
    QByteArray frame = attachResponse("a.bin", 0);
    // To test the confirmation, the whole attachment is first sent and the empty-name request
    // sent, so the transfer waits for the confirmation.
    if (confirmation) {
        connection.send(frame);
        collectParts(connection);
        connection.protocol->tick();
        connection.send(attachResponse(QString(), 0));
        // The leading :: is needed because the local bool named confirmation hides the free
        // function.
        frame = ::confirmation(true);
    }
    // Drains everything sent so far, so the packets read later are only those caused by the answer
    // under test.
    connection.packets();
    if (sent == "wrong check")
        connection.sendRaw(frame + checkFrame(QByteArray(16, 'x')));
    else if (sent == "no check")
        connection.sendRaw(frame);
    else
        connection.send(frame);
    if (sent == "no check")
        QCOMPARE(connection.tickUntilSent(3000), QStringList{ "0:2" });
    connection.protocol->tick();
    const Packets packets = connection.packets();
    // A rejected answer ends the connection, which shows as one finished entry; an accepted one
    // ends nothing.
    QCOMPARE(connection.finished->size(), taken ? 0 : 1);
    // Transmitted (state 1), or still to be sent, whatever progress the stop left.
    if (confirmation)
        QCOMPARE(transmitEntries(path).value(0).endsWith("/1"), taken);
    else
        QCOMPARE(typesOf(packets).contains("77"), taken);
}

void tst_TransportSending::changedAttachment_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("whileSending");
    QTest::addColumn<QStringList>("sent");
    // told is the reason as the pause warning words it, which differs for a missing file and a
    // changed one.
    QTest::addColumn<QString>("told"); // as the load tells it

    const QString changed = QStringLiteral("повреждено или изменено вложение a.bin");
    // The error goes with its hash check (1).
    QTest::newRow("vanished") << "remove" << false << QStringList{ "68", "1", "67" } << "отсутствует вложение a.bin";
    QTest::newRow("shrunk") << "shrink" << false << QStringList{ "68", "1", "67" } << changed;
    QTest::newRow("grown") << "grow" << false << QStringList{ "68", "1", "67" } << changed;
    // Changes found mid-transfer send a single packet instead, with no error frame or check.
    QTest::newRow("shrunk while sending") << "shrink" << true << QStringList{ "72" } << changed;
    QTest::newRow("grown while sending") << "grow" << true << QStringList{ "72" } << changed;
}

void tst_TransportSending::changedAttachment()
{
    QFETCH(QString, change);
    QFETCH(bool, whileSending);
    QFETCH(QStringList, sent);
    QFETCH(QString, told);

    const QString path = queueOutput("m1", { { "a.bin", bytesOf(3000, 1) } });
    const QString file = path + "/files/a.bin";
    CConnection connection(m_manager.get(), m_owner.get());
    // No room while accepting, so no bytes of a.bin leave before the change is applied.
    connection.own->setFreeWriteSpace(0);
    acceptOffer(connection);
    auto applyChange = [&] {
        if (change == "remove")
            QVERIFY(QFile::remove(file));
        else
            QVERIFY(QFile(file).resize(change == "shrink" ? 1500 : 3500));
    };
    if (!whileSending)
        applyChange();
    connection.send(attachResponse("a.bin", 0));
    connection.own->setFreeWriteSpace(1000);
    // After the first part of 1000 bytes the file is changed, so the next tick reads a file that
    // no longer matches.
    if (whileSending) {
        connection.protocol->tick();
        QCOMPARE(connection.sent(), QStringList{ "77" });
        applyChange();
        connection.protocol->tick();
    }
    QCOMPARE(connection.sent(), sent);
    // The change pauses the message both on disk and in hq's queue.
    QVERIFY(isPaused(path));
    QCOMPARE(queueOf(m_manager->queues()->abonent("hq")), QStringList{ "paused:m1" });
    // Exactly one warning, naming the folder and the reason for the pause.
    QCOMPARE(m_owner->warnings,
             QStringList{ QStringLiteral("Сообщение принудительно поставлено на паузу: У сообщения %1 (id: m1) %2. "
                                         "Сообщение ставится на паузу.")
                              .arg(path, told) });
    // Paused: never offered again.
    connection.protocol->tick();
    connection.sent();
    QCOMPARE(connection.protocol->outgoingState(), int(COutgoingTransfer::Nothing));
}

void tst_TransportSending::checksWhileSending_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("attachSize");
    QTest::addColumn<QString>("workLog");

    // 3000-byte attachments leave 2500 bytes after the first part, more than the small size, so
    // every event stops the transfer.
    QTest::newRow("paused") << "pause" << 3000 << "Сообщение поставлено на паузу. Сброс передачи текущего сообщения.";
    QTest::newRow("deleted") << "delete" << 3000 << "Передаваемое сообщение было удалено. Сброс передачи текущего сообщения.";
    QTest::newRow("more urgent work") << "urgent" << 3000
                                      << "Обнаружена более приоритетная цель для передачи. Сброс передачи текущего сообщения.";
    // With 1400 bytes, 900 are left after the first part, less than the small size 1000: deletion
    // no longer stops it and nothing is logged.
    QTest::newRow("deleted near the end") << "delete" << 1400 << "";
    // A pause still stops a transfer that close to its end.
    QTest::newRow("paused near the end") << "pause" << 1400 << "Сообщение поставлено на паузу. Сброс передачи текущего сообщения.";
}

// Small size 1000, parts of 500: the checks run once per recheck interval, and with less
// than the small size left only the pause stops the transfer.
void tst_TransportSending::checksWhileSending()
{
    QFETCH(QString, event);
    QFETCH(int, attachSize);
    QFETCH(QString, workLog);

    const QString path = queueOutput("m1", { { "a.bin", bytesOf(attachSize, 1) } });
    CTransportProtocol::Limits limits = TestLimits;
    limits.smallSize = 1000;
    CConnection connection(m_manager.get(), m_owner.get(), QString(), 1, limits);
    // No room during the offer, then 500 bytes per tick: every part is 500 bytes.
    connection.own->setFreeWriteSpace(0);
    acceptOffer(connection);
    connection.send(attachResponse("a.bin", 0));
    connection.own->setFreeWriteSpace(500);
    connection.protocol->tick();
    QCOMPARE(connection.sent(), QStringList{ "77" });

    if (event == "pause") {
        // The pause is written straight into the record on disk and then reported, as a change
        // made elsewhere would be.
        CTransmitInfo info;
        QVERIFY(info.load(QDir(path)).isEmpty());
        info.paused = true;
        QVERIFY(info.save(QDir(path)).isEmpty());
        m_manager->queues()->transmitInfoChanged("m1");
    } else if (event == "delete") {
        m_manager->queues()->messageDeleted(MessageDirOutput, "m1");
    } else {
        // A high-priority message for hq stands for more urgent work; it is written in folder
        // 00000009 to avoid m1's folder.
        const QString other = writeFullMessage(Global::outputMessagesDir(0), "00000009", "m9", { "hq" }, {});
        COrmixMessage message;
        QVERIFY(message.load(QDir(other)).isEmpty());
        message.priority = CMessage::PriorityHigh;
        QVERIFY(message.save(QDir(other)).isEmpty());
        m_manager->queues()->loader()->loadNewMessage(MessageDirOutput, other);
    }
    // Cleared so the comparison below sees only what this recheck logs.
    m_owner->workLog.clear();
    // No events meanwhile: the protocol's own timer must not tick.
    QThread::msleep(TestLimits.recheckInterval + 20);
    connection.protocol->tick();
    const QStringList sent = connection.sent();
    if (workLog.isEmpty()) {
        QCOMPARE(sent, QStringList{ "77" });
        // Two parts of 500 went out before collecting, so collectParts returns the rest: 1400 -
        // 1000 = 400 bytes.
        QCOMPARE(collectParts(connection).size(), attachSize - 1000);
        return;
    }
    QCOMPARE(sent, QStringList{ "72" });
    QCOMPARE(m_owner->workLog, QStringList{ "0 " + workLog });
    // A reset leaves the transfer Idle, not Nothing, since the checks, not an error, stopped it.
    QCOMPARE(connection.protocol->outgoingState(), int(COutgoingTransfer::Idle));
    // The progress stays with the message for the next try, unless it is gone.
    if (event != "delete")
        QCOMPARE(transmitEntries(path), QStringList{ QStringLiteral("hq %1/0").arg(percentAfter(path, 500, attachSize)) });
}

void tst_TransportSending::pauseHoldsOrComesTooLate_data()
{
    QTest::addColumn<int>("attachSize");
    QTest::addColumn<bool>("tooLate");
    QTest::addColumn<QStringList>("next");

    // Parts of 500 bytes: the first of 3000 is not the last, the first of 400 completes the message.
    QTest::newRow("parts left") << 3000 << false << QStringList{ "72" };
    // With the last part already sent, the next packet is the request after it rather than the
    // reset.
    QTest::newRow("last part on the line") << 400 << true << QStringList{ "75" };
}

// A pause holds from the moment the relay takes it in: no part follows, not even one
// within the small size of the end. Once the last part is on the line the pause comes
// too late: the relay takes it back in the record, and the transfer ends.
void tst_TransportSending::pauseHoldsOrComesTooLate()
{
    QFETCH(int, attachSize);
    QFETCH(bool, tooLate);
    QFETCH(QStringList, next);

    const QString path = queueOutput("m1", { { "a.bin", bytesOf(attachSize, 1) } });
    CConnection connection(m_manager.get(), m_owner.get());
    // Exactly one part is on the line when the pause arrives.
    sendFirstPart(connection, 500);
    CTransmitInfo info;
    QVERIFY(info.load(QDir(path)).isEmpty());
    info.paused = true;
    QVERIFY(info.save(QDir(path)).isEmpty());
    m_owner->workLog.clear();
    m_manager->queues()->transmitInfoChanged("m1");
    // When too late, the relay writes paused back to false in the record, so the message is not
    // left paused after being sent whole.
    QCOMPARE(isPaused(path), !tooLate);
    // The too-late case logs exactly one line saying so; the held case logs none.
    QCOMPARE(m_owner->workLog.filter("пришла слишком поздно").size(), tooLate ? 1 : 0);
    connection.protocol->tick();
    QCOMPARE(connection.sent(), next);
}

void tst_TransportSending::silentPeer_data()
{
    QTest::addColumn<int>("state");

    // Each row leaves the transfer waiting for a different answer from the peer.
    QTest::newRow("offer") << int(COutgoingTransfer::Offered);
    QTest::newRow("attachment request") << int(COutgoingTransfer::AttachRequested);
    QTest::newRow("transit information") << int(COutgoingTransfer::TransitInfoSent);
}

void tst_TransportSending::silentPeer()
{
    QFETCH(int, state);

    // Without attachments, an empty-name request right after the record leads straight to
    // TransitInfoSent.
    queueOutput("m1", {});
    CConnection connection(m_manager.get(), m_owner.get());
    QCOMPARE(connection.establish("hq"), (QStringList{ "69", "1" }));
    if (state != COutgoingTransfer::Offered) {
        connection.send(response(0));
        if (state == COutgoingTransfer::TransitInfoSent)
            connection.send(attachResponse(QString(), 0));
        // Drains the replies so the time-out is the only thing the check below sees.
        connection.sent();
    }
    QCOMPARE(connection.protocol->outgoingState(), state);
    // In every waiting state, silence from the peer leads to the same time-out output.
    QCOMPARE(connection.tickUntilSent(3000), QStringList{ "0:2" });
}

void tst_TransportSending::peerReceivingErrorSkips()
{
    // 5000 bytes with 1000 of room: three parts are out before the peer's error arrives.
    queueOutput("m1", { { "a.bin", bytesOf(5000, 1) } });
    CConnection connection(m_manager.get(), m_owner.get());
    connection.own->setFreeWriteSpace(1000);
    acceptOffer(connection);
    connection.send(attachResponse("a.bin", 0));
    QCOMPARE(connection.sent(), (QStringList{ "77", "77", "77" }));
    connection.send(peerError(true));
    // The error stops the parts, brings a single packet in reply and leaves nothing under way.
    QCOMPARE(connection.sent(), QStringList{ "67" });
    QCOMPARE(connection.protocol->outgoingState(), int(COutgoingTransfer::Nothing));
}

void tst_TransportSending::stopKeepsProgress()
{
    // Two receivers, so the test also shows that stopping touches only the one being served.
    const QString path = queueOutput("m1", { { "a.bin", bytesOf(3000, 1) } }, { "hq", "north" });
    CConnection connection(m_manager.get(), m_owner.get());
    sendFirstPart(connection, 1000);
    // Stop and one tick end the connection, counted once in finished.
    connection.protocol->stop();
    connection.protocol->tick();
    QCOMPARE(connection.finished->count(), 1);
    // hq keeps the progress of its 1000 sent bytes with state 0, so the next try resumes; north
    // stays untouched at 0/0.
    QCOMPARE(transmitEntries(path), (QStringList{ QStringLiteral("hq %1/0").arg(percentAfter(path, 1000, 3000)), "north 0/0" }));
}

void tst_TransportSending::deliveryConfirmationMarksTheServedReceivers_data()
{
    QTest::addColumn<bool>("transit");
    QTest::addColumn<bool>("asInput");
    QTest::addColumn<bool>("deleted");
    // again starts with statuses already saved from an earlier delivery whose record was not
    // updated.
    QTest::addColumn<bool>("again");

    QTest::newRow("output, taken as input") << false << true << false << false;
    QTest::newRow("output, not taken as input") << false << false << false << false;
    QTest::newRow("transit, taken as input") << true << true << false << false;
    QTest::newRow("output, deleted meanwhile") << false << true << true << false;
    // The sender stopped after the statuses of the first delivery were saved, before its
    // transfer record said so: the message went out again and the peer confirmed again.
    QTest::newRow("output, delivered again") << false << true << false << true;
}

// Receivers hq (the peer), far (served through hq) and north (not served by this transfer).
void tst_TransportSending::deliveryConfirmationMarksTheServedReceivers()
{
    QFETCH(bool, transit);
    QFETCH(bool, asInput);
    QFETCH(bool, deleted);
    QFETCH(bool, again);

    const QStringList receivers{ "hq", "far", "north" };
    // Transit messages live in a different tree from output ones and are loaded and journaled
    // differently.
    const QDir parent = transit ? Global::transitMessagesDir(0) : Global::outputMessagesDir(0);
    // A transit message comes from west; an own message comes from "own".
    const QString path = writeFullMessage(parent, "00000001", "m1", receivers, {}, transit ? "west" : "own");
    COrmixMessage message;
    QVERIFY(message.load(QDir(path)).isEmpty());
    if (transit) {
        // Relayed for hq and far only; north is another daemon's task.
        CTransmitInfo info;
        QVERIFY(info.load(QDir(path)).isEmpty());
        // north is marked as not this daemon's, so the transfer to hq serves only hq and far.
        info.info("north")->state = CTransmitInfo::Info::NotOurs;
        // west is recorded as the route this message came by, so it heads the route sent on and is
        // where status tasks go back.
        info.transitFilteredReceivers = QStringList{ "west" };
        QVERIFY(info.save(QDir(path)).isEmpty());
        QVERIFY(CTransportJournals::instance()->open());
        // The transit journal gets one row per served receiver, hq and far, with north named
        // alongside them in the call.
        QVERIFY(CTransportJournals::instance()->addTransitMessage(message, QDateTime::currentDateTime(), "north", { "hq", "far" }));
    } else {
        QVERIFY(CJournalsManager::instance()->open());
        QVERIFY(CJournalsManager::instance()->addOutputMessage(message));
        // The output row is written through the journals manager, which is then released so the
        // transport journals can open the same data.
        CJournalsManager::deleteInstance();
        QVERIFY(CTransportJournals::instance()->open());
    }
    if (again) {
        CMessageStatuses statuses;
        QVERIFY(statuses.load(QDir(path)).isEmpty());
        // The earlier delivery's statuses are already on disk, while the record still shows
        // nothing transmitted.
        statuses.model("hq")->addStatus(QDateTime::currentDateTime(), CMessageStatusModel::Delivered, QString());
        statuses.model("far")->addStatus(QDateTime::currentDateTime(), CMessageStatusModel::SentToTransit, "hq");
        QVERIFY(statuses.save(QDir(path)).isEmpty());
    }
    // Set before loading, so the snapshot is taken when this delivery's statuses are saved.
    m_owner->watchedPath = path;
    m_manager->queues()->loader()->loadNewMessage(transit ? MessageDirTransit : MessageDirOutput, path);

    CConnection connection(m_manager.get(), m_owner.get());
    // Spy set before the transfer so that any update emitted during it is recorded.
    QSignalSpy updates(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::updateMessage);
    acceptOffer(connection);
    connection.send(attachResponse(QString(), 0));
    const Packets packets = connection.packets();
    QCOMPARE(typesOf(packets), QStringList{ "73" });
    const auto info = packets.last().staticCast<CPacketMessageTransitInfo>();
    // north is left out: only hq and its through-receiver far travel with this transfer.
    QCOMPARE(info->receivers, (QStringList{ "hq", "far" }));
    // For transit, the route is the incoming one plus this side, so west and then own.
    QCOMPARE(info->route, transit ? (QStringList{ "west", "own" }) : QStringList());

    if (deleted) {
        // The message is removed from the queue and its folder deleted after the transit
        // information but before the confirmation arrives.
        m_manager->queues()->messageDeleted(MessageDirOutput, "m1");
        QVERIFY(QDir(path).removeRecursively());
    }
    connection.send(confirmation(asInput));
    QCOMPARE(connection.protocol->outgoingState(), int(COutgoingTransfer::Nothing));
    QVERIFY(m_owner->workLog.contains("0 Сообщение id: m1 полностью передано"));
    QVERIFY(!updates.isEmpty());
    // The last update names the message, whether it is transit, and 0 as its third value.
    QCOMPARE(updates.last(), (QVariantList{ "m1", transit, 0 }));
    // The delivered message leaves hq's queue in every row.
    QVERIFY(!queueOf(m_manager->queues()->abonent("hq")).contains("m1"));
    if (deleted) {
        // Nothing is written into the folder of a deleted message: it stays gone.
        QVERIFY(!QDir(path).exists());
        return;
    }

    const QString hqStatus = asInput ? "Доставлено" : "Создано";
    if (transit) {
        // Served everywhere it was this daemon's task: the folder is gone; the statuses
        // travel back towards west, through north.
        QVERIFY(!QDir(path).exists());
        // Two status tasks are queued for north, the way back towards west.
        QCOMPARE(queueOf(m_manager->queues()->abonent("north")), (QStringList{ "task:1", "task:1" }));
        QStringList tasks;
        for (const QString& name : taskFiles(Global::tasksToTransportDir(0))) {
            const auto task = CTask::load(Global::tasksToTransportDir(0).absoluteFilePath(name), nullptr);
            const auto& status = static_cast<const CTaskMessageStatus&>(*task);
            // Formatted as receiver, task receiver, status, details and hops, so both tasks can be
            // compared at once.
            tasks << QStringLiteral("%1 %2 %3 %4 %5").arg(status.receiver, status.taskReceiver).arg(status.status).arg(status.details).arg(status.hops);
        }
        // hq gets status 3 with no details; far gets status 2 with hq as its details; both go to
        // west with 0 hops.
        QCOMPARE(tasks, (QStringList{ "hq west 3  0", "far west 2 hq 0" }));
        CJournalReader reader(*m_installation, 0, QStringLiteral("transit"));
        // The transit journal carries the latest status text per receiver.
        QCOMPARE(reader.rows("SELECT receiverFiltered, statusesLast FROM transitMessages ORDER BY receiverFiltered"),
                 (QList<QVariantList>{ { "far", "Отправлено узлу транзита" }, { "hq", "Доставлено" } }));
        return;
    }
    // hq and far reach 100 with state 1; north stays 0/0 because this transfer did not serve it.
    QCOMPARE(transmitEntries(path), (QStringList{ "hq 100/1", "far 100/1", "north 0/0" }));
    CMessageStatuses statuses;
    QVERIFY(statuses.load(QDir(path)).isEmpty());
    auto history = [&](const QString& receiver) {
        const CMessageStatusModel* model = statuses.model(receiver);
        QStringList texts;
        for (int row = 0; row < model->rowCount(); ++row)
            texts << model->item(row)->text;
        return texts.join(", ");
    };
    // hq gains the delivered status only when the peer took the message as input.
    QCOMPARE(history("hq"), "Создано" + (asInput ? QString(", Доставлено") : QString()));
    // far is marked as sent to transit, with hq as the node in brackets.
    QCOMPARE(history("far"), QString("Создано, Отправлено узлу транзита (hq)"));
    QCOMPARE(history("north"), QString("Создано"));
    // Statuses first: a crash before the transfer record is saved offers the message again.
    QCOMPARE(m_owner->autoDeleteChecks, again ? QStringList() : QStringList{ "m1" });
    if (!again)
        QCOMPARE(m_owner->entriesAtStatuses, (QStringList{ "hq 0/0", "far 0/0", "north 0/0" }));
    // The lines wait for a commit shared with other deliveries.
    QVERIFY(CTransportJournals::instance()->commitQueued());
    CJournalReader reader(*m_installation, 0, QStringLiteral("output"));
    // The output journal shows each receiver's latest status, with north still at "created".
    QCOMPARE(reader.rows("SELECT receiverFiltered, statusesLast FROM outputMessages ORDER BY receiverFiltered"),
             (QList<QVariantList>{ { "far", "Отправлено узлу транзита" }, { "hq", hqStatus }, { "north", "Создано" } }));
}

QTEST_GUILESS_MAIN(tst_TransportSending)
#include "tst_transportsending.moc"
