// A peer that speaks the protocol between daemons but lies: it names an attachment
// outside the message folder, offers a level the daemon does not serve, forges a
// status for a message it never carried and sends a frame of 2 GiB. The daemon
// refuses each, keeps running and writes nothing outside its message folders. Silent
// connections do not shut out a peer that speaks; tasks and transit messages for
// abonents the daemon does not know neither pile up nor wait unseen. A record whose
// names share a file or that lists more attachments than a message may carry is
// refused; bytes no matched hash check covered are not kept, whether the check fails,
// the line breaks or the daemon is killed before it; a message one peer half sent
// is not resumed by another; a peer that poses as an abonent from an address that is
// not the abonent's is refused as a stranger, whatever release its card claims, and
// one that holds the abonent's name on a connection that does nothing gives way to
// the abonent. Calls that cross keep one connection, the same on both sides.
#include "cconnectionflood.h"
#include "clyingpeer.h"
#include "cworkstation.h"

#include "cabonentreleases.h"
#include "cmessagestatusmodel.h"
#include "cormixmessage.h"
#include "cpacketinfo.h"
#include "cpacketmessage.h"
#include "cpacketmessageattach.h"
#include "cpacketmessageattachrequest.h"
#include "cpacketmessageattachresponse.h"
#include "cpacketmessagesendingrequest.h"
#include "cpacketmessagesendingresponse.h"
#include "cpacketmessagetransitinfo.h"
#include "cpacketmessagetransitinfoconfirmation.h"
#include "cpacketnothingtosend.h"
#include "cpackettask.h"
#include "cpackettaskconfirmation.h"
#include "ctaskmessagestatus.h"
#include "ctaskoutputmessagedeleted.h"

#include <QElapsedTimer>
#include <QStorageInfo>
#include <QTcpServer>
#include <QtEndian>
#include <QtTest>

namespace {

const int Timeout = CLyingPeer::Timeout;

// The bytes of a message record whose one attachment lies outside the message folder.
QByteArray escapingRecord(const QString& folder)
{
    COrmixMessage message;
    message.sender = QStringLiteral("Alpha");
    message.senderFilteredName = QStringLiteral("alpha");
    message.receivers = { { QStringLiteral("Beta"), QStringLiteral("beta") } };
    message.attachments = { { QStringLiteral("../../../../settings/evil.txt"), QString(), QString(), 5, 5 } };
    if (!message.save(QDir(folder)).isEmpty())
        return QByteArray();
    return E2e::fileBytes(QDir(folder).filePath("message.info"));
}

// The bytes of a message record without attachments.
QByteArray recordFor(const QString& folder, const QString& id, const QString& receiver)
{
    COrmixMessage message;
    message.messageId = id;
    message.sender = QStringLiteral("Alpha");
    message.senderFilteredName = QStringLiteral("alpha");
    message.receivers = { { receiver, receiver.toLower() } };
    if (!message.save(QDir(folder)).isEmpty())
        return QByteArray();
    return E2e::fileBytes(QDir(folder).filePath("message.info"));
}

QByteArray statusTask(const QString& id, const QString& taskReceiver)
{
    CTaskMessageStatus status;
    status.messageId = id;
    status.receiver = QStringLiteral("Alpha");
    status.taskReceiver = taskReceiver;
    status.dateTime = QDateTime::currentDateTimeUtc();
    status.status = 5;
    CPacketTask packet;
    packet.task = status.toByteArray();
    return CLyingPeer::frameOf(packet);
}

QByteArray deletionTask(const QString& id, const QStringList& receivers)
{
    CTaskOutputMessageDeleted deletion;
    deletion.messageId = id;
    deletion.receivers = receivers;
    CPacketTask packet;
    packet.task = deletion.toByteArray();
    return CLyingPeer::frameOf(packet);
}

// Beta, which knows Alpha and Gamma, installed and configured.
bool setUpBeta(CWorkstation& b, const QVariantMap& settings = QVariantMap())
{
    QVariantMap all = settings;
    all.insert(QStringLiteral("Details/transportProtocolHashCheckCount"), 0);
    return b.install().isEmpty()
        && b.configure({ { "Alpha", freePort(), QString() }, { "Gamma", freePort(), QString() } }, all).isEmpty();
}

using Attachments = QList<QPair<QString, QByteArray>>;

// A message as the lying peer holds it: its record's bytes, its size, its attachments.
struct CPeerMessage
{
    QString id;
    QByteArray record;
    qint64 size = 0;
    QMap<QString, QByteArray> contents;
};

CPeerMessage peerMessage(const QString& folder, const QString& id, const Attachments& attachments)
{
    COrmixMessage message;
    message.messageId = id;
    message.sender = QStringLiteral("Alpha");
    message.senderFilteredName = QStringLiteral("alpha");
    message.receivers = { { QStringLiteral("Beta"), QStringLiteral("beta") } };
    CPeerMessage peer;
    for (const auto& attachment : attachments) {
        message.attachments.append({ attachment.first, QString(), QString(), attachment.second.size(), attachment.second.size() });
        peer.contents.insert(attachment.first, attachment.second);
    }
    if (!message.save(QDir(folder)).isEmpty())
        return peer;
    peer.id = id;
    peer.record = E2e::fileBytes(QDir(folder).filePath("message.info"));
    peer.size = message.totalSize;
    return peer;
}

QByteArray recordFrame(const CPeerMessage& message)
{
    CPacketMessage packet;
    packet.secrecy = 0;
    packet.record = message.record;
    return CLyingPeer::frameOf(packet);
}

QByteArray partFrame(const QByteArray& data, bool last)
{
    CPacketMessageAttach packet;
    packet.part = data;
    packet.last = last;
    return CLyingPeer::frameOf(packet);
}

QByteArray patterned(int size, int seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 251 + seed) & 0xff);
    return data;
}

// The packet read from a frame's payload.
void parse(const QByteArray& payload, CPacket* packet)
{
    QDataStream stream(payload);
    stream.setVersion(CPacket::StreamVersion);
    packet->fromDataStream(stream);
}

// Sends the message's one attachment from the position the daemon asked for, then the
// transit information: true once the daemon confirms it (as its own: *asInput).
bool completeFrom(CLyingPeer& peer, const CPeerMessage& message, const QString& asked, bool* asInput = nullptr)
{
    const QString name = asked.section('@', 0, -2);
    const QByteArray data = message.contents.value(name);
    const int partSize = 50 * 1024;
    for (qint64 position = asked.section('@', -1).toLongLong(); position < data.size(); position += partSize)
        peer.sendFrame(partFrame(data.mid(int(position), partSize), position + partSize >= data.size()));
    if (!peer.askNext().isEmpty())
        return false;
    // A peer of an older version: the check before its transit information covers the data.
    peer.sendHashCheck();
    CPacketMessageTransitInfo transit;
    transit.receivers = QStringList{ QStringLiteral("beta") };
    transit.route = QStringList{ QStringLiteral("alpha") };
    peer.sendFrame(CLyingPeer::frameOf(transit));
    const auto confirmation = peer.waitFrame(CPacketMessageTransitInfoConfirmation::Type);
    if (confirmation && asInput) {
        CPacketMessageTransitInfoConfirmation confirmed;
        parse(*confirmation, &confirmed);
        *asInput = confirmed.asInput;
    }
    return confirmation.has_value();
}

// The daemon has let go of the connections of that peer it has had so far.
bool waitLost(const CWorkstation& station, const QString& peer, int connections)
{
    const QString line = QStringLiteral("Потеряно соединение с абонентом '%1'").arg(peer);
    return E2e::waitFor([&]() { return station.workLogText().count(line) >= connections; }, Timeout);
}

} // namespace

class tst_HostilePeer : public QObject
{
    Q_OBJECT

private slots:
    void lyingPeerIsRefusedAndTheDaemonGoesOn();
    void silentConnectionsGiveWayToAPeerThatSpeaks();
    void tasksForUnknownAbonentsAreDropped();
    void tasksWaitWhileTheDiskIsShort();
    void transitForAnUnknownReceiverIsReported();
    void recordRefused_data();
    void recordRefused();
    void changedPartIsNotKept_data();
    void changedPartIsNotKept();
    void halfSentMessageResumedOnlyByItsSender();
    void impostorIsRefused_data();
    void impostorIsRefused();
    void packetTablePeerExchangesMessagesAndStatuses();
    void idleHolderGivesWayToTheAbonent();
    void crossingCallsKeepOneConnection_data();
    void crossingCallsKeepOneConnection();
    void floodLeavesRoomForTheAbonent_data();
    void floodLeavesRoomForTheAbonent();
    void callsLeaveFromTheListenAddress();
};

void tst_HostilePeer::lyingPeerIsRefusedAndTheDaemonGoesOn()
{
    CWorkstation b("Beta");
    QCOMPARE(b.install(), QString());
    QCOMPARE(b.configure({ { "Alpha", freePort(), QString() } },
                         { { "Details/transportProtocolHashCheckCount", 0 } }),
             QString());
    QVERIFY(b.start());
    const QStringList tasksBefore = b.taskFiles("toInterface");

    CLyingPeer peer;
    QVERIFY(peer.connectTo(b.linkPort(), "Alpha"));
    // A level the daemon does not serve (it has one).
    QCOMPARE(peer.offer(2, "level-two", 10), 4);

    // An attachment that leaves the message folder: the record is refused.
    QTemporaryDir scratch;
    const QByteArray record = escapingRecord(scratch.path());
    QVERIFY(!record.isEmpty());
    COrmixMessage escaping;
    QVERIFY(!escaping.load(QDir(scratch.path())).isEmpty()); // the store's own loader refuses it too
    QCOMPARE(peer.offer(0, "escaping-id", record.size() + 5), 0);
    CPacketMessage message;
    message.secrecy = 0;
    message.record = record;
    peer.send(CLyingPeer::frameOf(message));
    QVERIFY(peer.waitFrame(68)); // the daemon's error packet: it could not take the message
    QVERIFY(E2e::waitFor([&]() { return b.messageFolders("incomplete").isEmpty(); }, Timeout));

    // A status of a message this peer never carried, about an abonent that is not it.
    CTaskMessageStatus status;
    status.messageId = QStringLiteral("never-sent");
    status.receiver = QStringLiteral("gamma");
    status.taskReceiver = QStringLiteral("Beta");
    status.dateTime = QDateTime::currentDateTimeUtc();
    status.status = 3;
    CPacketTask task;
    task.task = status.toByteArray();
    peer.send(CLyingPeer::frameOf(task));
    QVERIFY(peer.waitFrame(79)); // confirmed, as every task is

    // A frame of 2 GiB ends the connection.
    QByteArray huge(6, '\0');
    qToBigEndian<quint32>(0x80000000u, huge.data());
    qToBigEndian<quint16>(CPacketMessage::Type, huge.data() + 4);
    peer.send(huge + QByteArray(1024, 'x'));
    QVERIFY(peer.waitClosed());

    // The daemon runs on and takes the next connection.
    QVERIFY(b.isRunning());
    CLyingPeer next;
    QVERIFY(next.connectTo(b.linkPort(), "Alpha"));
    QVERIFY(b.isRunning());
    QCOMPARE(b.taskFiles("toInterface"), tasksBefore);
    QCOMPARE(b.messageFolders("incomplete"), QStringList());
    QCOMPARE(b.messageFolders("input"), QStringList());
    QCOMPARE(b.filesOutsideStore(), QStringList());
    QVERIFY(!QFile::exists(b.path("settings/evil.txt")));
}

// Silent connections from the address the peer calls from fill every place for
// connections that have not introduced themselves: the peer, which greets at once,
// still gets in, and the work log hears of the silent ones once, not per connection.
void tst_HostilePeer::silentConnectionsGiveWayToAPeerThatSpeaks()
{
    const int places = 4;
    CWorkstation b("Beta");
    QVERIFY(setUpBeta(b, { { "Details/linkNetMaxUnidentifiedConnections", places },
                           { "Details/linkNetIdentifyTimeout", 600000 } }));
    QVERIFY(b.start());
    CLyingPeer first;
    QVERIFY(first.connectTo(b.linkPort(), "Gamma")); // the channel listens
    QTcpSocket silent[2 * places];
    for (QTcpSocket& socket : silent) {
        socket.connectToHost(QHostAddress::LocalHost, b.linkPort());
        QVERIFY(socket.waitForConnected(Timeout));
    }
    const auto closed = [&silent] {
        return int(std::count_if(std::begin(silent), std::end(silent),
                                 [](const QTcpSocket& socket) { return socket.state() != QAbstractSocket::ConnectedState; }));
    };
    QVERIFY(E2e::waitFor([&] { return closed() == places; }, Timeout));

    CLyingPeer peer;
    QVERIFY(peer.connectTo(b.linkPort(), "Alpha"));
    QVERIFY(E2e::waitFor([&] { return closed() == places + 1; }, Timeout));
    const QStringList refusals = b.workLogText().split(QStringLiteral("\r\n")).filter(QStringLiteral("не представился"));
    QCOMPARE(refusals.size(), 1);
    QVERIFY2(refusals.first().contains(QStringLiteral("Соединение с 127.0.0.1:")), qPrintable(refusals.first()));
}

// Tasks for abonents the daemon does not know could never be delivered: a status is
// not filed in "toTransport" (one left there from before goes at the start), a
// deletion is not carried out; each is named in the work log.
void tst_HostilePeer::tasksForUnknownAbonentsAreDropped()
{
    CWorkstation b("Beta");
    QVERIFY(setUpBeta(b));
    const QString stale = b.path(QStringLiteral("data/0/tasks/toTransport/00000001.task"));
    QVERIFY(QDir().mkpath(QFileInfo(stale).absolutePath()));
    CTaskMessageStatus status;
    status.messageId = QStringLiteral("stale-id");
    status.receiver = QStringLiteral("Alpha");
    status.taskReceiver = QStringLiteral("Nobody");
    QCOMPARE(status.save(stale, false), QString());
    QVERIFY(b.start());
    QVERIFY(E2e::waitFor([&] { return !QFile::exists(stale); }, Timeout));

    CLyingPeer peer;
    QVERIFY(peer.connectTo(b.linkPort(), "Alpha"));
    peer.send(statusTask(QStringLiteral("status-id"), QStringLiteral("Nowhere")));
    QVERIFY(peer.waitFrame(79));
    peer.send(deletionTask(QStringLiteral("deleted-id"), { QStringLiteral("Elsewhere") }));
    QVERIFY(peer.waitFrame(79));
    // A status for an abonent it knows passes that check, and goes no further only for
    // naming a message this station never carried at that level.
    peer.send(statusTask(QStringLiteral("known-id"), QStringLiteral("Gamma")));
    QVERIFY(peer.waitFrame(79));
    QVERIFY(E2e::waitFor([&] { return b.workLogText().contains(QStringLiteral("сообщения с id 'known-id' на этом уровне секретности нет")); },
                         Timeout));

    QCOMPARE(b.taskFiles("toTransport").size(), 0);
    const QString workLog = b.workLogText();
    QVERIFY(!workLog.contains(QStringLiteral("'Gamma', которого нет в списке абонентов")));
    QVERIFY(workLog.contains(QStringLiteral("id: stale-id адресована абоненту 'Nobody', которого нет в списке абонентов")));
    QVERIFY(workLog.contains(QStringLiteral("id: status-id для абонента 'Nowhere', которого нет в списке абонентов")));
    QVERIFY(workLog.contains(QStringLiteral("id: deleted-id адресована абонентам 'Elsewhere', которых нет в списке абонентов")));
}

// A task that would eat into the free-space buffer is not taken, as a message would
// not be: the peer hears of an error on this side and keeps the task. The tree lies on
// a memory disk smaller than the largest buffer, so no disk has room enough.
void tst_HostilePeer::tasksWaitWhileTheDiskIsShort()
{
    const int bufferMiB = 32768;
    const QStorageInfo memoryDisk(QStringLiteral("/dev/shm"));
    if (!memoryDisk.isValid() || memoryDisk.bytesAvailable() >= qint64(bufferMiB) << 20)
        QSKIP("needs /dev/shm with less than 32 GiB free");
    QTemporaryDir root(QStringLiteral("/dev/shm/ormix-hostilepeer-XXXXXX"));
    QVERIFY(root.isValid());
    CWorkstation b("Beta", root.path());
    QVERIFY(setUpBeta(b, { { "Details/transportProtocolFreeSpaceBuffer", bufferMiB } }));
    QVERIFY(b.start());
    CLyingPeer peer;
    QVERIFY(peer.connectTo(b.linkPort(), "Alpha"));
    peer.send(statusTask(QStringLiteral("status-id"), QStringLiteral("Gamma")));
    QVERIFY(peer.waitFrame(68)); // an error on the receiving side: the task stays with the peer
    QCOMPARE(b.taskFiles("toTransport"), QStringList());
    QVERIFY(b.workLogText().contains(QStringLiteral("Недостаточно места для приема задачи изменения статуса сообщения id: "
                                                    "'status-id' от абонента 'alpha'")));
    QVERIFY(b.stop());
}

// A transit message for a receiver the daemon does not know is kept, as one for any
// receiver it cannot reach, and the work log says so at once.
void tst_HostilePeer::transitForAnUnknownReceiverIsReported()
{
    CWorkstation b("Beta");
    QVERIFY(setUpBeta(b));
    QVERIFY(b.start());
    CLyingPeer peer;
    QVERIFY(peer.connectTo(b.linkPort(), "Alpha"));
    QTemporaryDir scratch;
    const QByteArray record = recordFor(scratch.path(), QStringLiteral("transit-id"), QStringLiteral("Nobody"));
    QVERIFY(!record.isEmpty());
    QCOMPARE(peer.offer(0, "transit-id", record.size()), 0);
    CPacketMessage message;
    message.secrecy = 0;
    message.record = record;
    peer.sendFrame(CLyingPeer::frameOf(message));
    peer.sendFrame(CLyingPeer::frameOf(CPacketMessageAttachRequest()));
    QVERIFY(peer.waitFrame(CPacketMessageAttachResponse::Type));
    peer.sendHashCheck();
    CPacketMessageTransitInfo transit;
    transit.receivers = QStringList{ QStringLiteral("nobody") };
    transit.route = QStringList{ QStringLiteral("alpha") };
    peer.sendFrame(CLyingPeer::frameOf(transit));
    QVERIFY(peer.waitFrame(CPacketMessageTransitInfoConfirmation::Type));

    QVERIFY(E2e::waitFor([&] { return !b.findMessage("transit", "transit-id").isEmpty(); }, Timeout));
    QVERIFY(E2e::waitFor(
        [&] {
            return b.workLogText().contains(QStringLiteral("(id: transit-id) не может быть передано получателю 'Nobody': его нет "
                                                           "в списке абонентов"));
        },
        Timeout));
}

void tst_HostilePeer::recordRefused_data()
{
    QTest::addColumn<Attachments>("attachments");

    // Both names become the file name "s": one file would stand for two attachments.
    QTest::newRow("names that encode alike") << Attachments{ { QString::fromUtf16(u"s\xd800", 2), "one" },
                                                             { QString::fromUtf16(u"s\xdc00", 2), "two" } };
    Attachments many;
    for (int i = 0; i < 100000; ++i)
        many.append({ QStringLiteral("a%1").arg(i), QByteArray() });
    QTest::newRow("100,000 attachments") << many;
}

// The daemon refuses such a record at once with an error packet and keeps nothing of it.
void tst_HostilePeer::recordRefused()
{
    QFETCH(Attachments, attachments);
    CWorkstation b("Beta");
    QVERIFY(setUpBeta(b));
    QVERIFY(b.start());
    QTemporaryDir scratch;
    const CPeerMessage message = peerMessage(scratch.path(), "refused-id", attachments);
    QVERIFY(!message.record.isEmpty());

    CLyingPeer peer;
    QVERIFY(peer.connectTo(b.linkPort(), "Alpha"));
    QCOMPARE(peer.offer(0, message.id, message.size), 0);
    peer.sendFrame(recordFrame(message));
    QVERIFY(peer.waitFrame(68));
    QVERIFY(E2e::waitFor([&]() { return b.messageFolders("incomplete").isEmpty(); }, Timeout));
    QVERIFY(b.workLogText().contains("Сообщение с id 'refused-id' от абонента 'Alpha' не принято"));
    QVERIFY(b.isRunning());
}

void tst_HostilePeer::changedPartIsNotKept_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("the hash check fails") << "check";
    QTest::newRow("the line breaks before the next check") << "cut";
    QTest::newRow("the daemon is killed before the next check") << "kill";
}

// The peer sends a part that the line changed; then the hash check of what it meant
// comes, or the line breaks, or the daemon is killed, before the check. The daemon
// keeps only what the last matched check covered (at its next start, when killed), so
// the resumption sends the changed part again and the file arrives intact.
void tst_HostilePeer::changedPartIsNotKept()
{
    QFETCH(QString, end);
    CWorkstation b("Beta");
    QVERIFY(setUpBeta(b));
    QVERIFY(b.start());
    QTemporaryDir scratch;
    const QByteArray data = patterned(200 * 1024, 1);
    const CPeerMessage message = peerMessage(scratch.path(), "flipped-id", { { "report.bin", data } });
    const int partSize = 50 * 1024;

    {
        CLyingPeer peer;
        QVERIFY(peer.connectTo(b.linkPort(), "Alpha"));
        QCOMPARE(peer.offer(0, message.id, message.size), 0);
        peer.sendFrame(recordFrame(message));
        QCOMPARE(peer.askNext(), QString("report.bin@0"));
        peer.sendFrame(partFrame(data.mid(0, partSize), false));
        peer.sendFrame(partFrame(data.mid(partSize, partSize), false));
        peer.sendHashCheck();
        const QByteArray meant = partFrame(data.mid(2 * partSize, partSize), false);
        QByteArray changed = meant;
        changed[4 + 2 + 4 + 1000] = char(changed.at(4 + 2 + 4 + 1000) ^ 0x10);
        peer.sendFrame(changed, meant);
        QVERIFY(E2e::waitFor([&]() {
            return QFileInfo(b.messageFolders("incomplete").value(0) + "/files/report.bin").size() == 3 * partSize;
        }, Timeout));
        if (end == "check") {
            peer.sendHashCheck();
            QVERIFY(peer.waitClosed());
            QVERIFY(b.workLogText().contains("Ошибка сравнения хеш сумм. Канал не надежен. Разъединение."));
        } else if (end == "kill") {
            b.kill();
            // The next start waits before its channels: it is ready, the part cut back,
            // when its IPC port answers, not a delay later.
            b.writeSetting(QStringLiteral("Details/transportChannelsStartDelay"), 2000);
            QVERIFY(b.start());
        }
    }
    if (end != "kill") {
        QVERIFY(waitLost(b, "Alpha", 1));
        QVERIFY(b.workLogText().contains("отброшены: 51200 байт в 1 принимаемом вложении"));
    }
    const QString folder = b.messageFolders("incomplete").value(0);
    QCOMPARE(QFileInfo(folder + "/files/report.bin").size(), qint64(2 * partSize));

    CLyingPeer again;
    QVERIFY(again.connectTo(b.linkPort(), "Alpha"));
    QCOMPARE(again.offer(0, message.id, message.size), 1);
    const QString asked = again.askNext();
    QCOMPARE(asked, QString("report.bin@%1").arg(2 * partSize));
    QVERIFY(completeFrom(again, message, asked));
    QVERIFY(E2e::waitFor([&]() { return !b.findMessage("input", message.id).isEmpty(); }, Timeout));
    QCOMPARE(E2e::fileBytes(b.findMessage("input", message.id) + "/files/report.bin"), data);
}

// Gamma offers the message Alpha half sent: it is told the message is being received
// from elsewhere, nothing of its copy joins the part, and Alpha completes it later.
void tst_HostilePeer::halfSentMessageResumedOnlyByItsSender()
{
    CWorkstation b("Beta");
    QVERIFY(setUpBeta(b));
    QVERIFY(b.start());
    QTemporaryDir scratch;
    const QByteArray data = patterned(100 * 1024, 2);
    const CPeerMessage fromAlpha = peerMessage(scratch.path() + "/alpha", "half-id", { { "report.bin", data } });
    const CPeerMessage fromGamma = peerMessage(scratch.path() + "/gamma", "half-id", { { "report.bin", QByteArray(data.size(), 'g') } });
    {
        CLyingPeer alpha;
        QVERIFY(alpha.connectTo(b.linkPort(), "Alpha"));
        QCOMPARE(alpha.offer(0, fromAlpha.id, fromAlpha.size), 0);
        alpha.sendFrame(recordFrame(fromAlpha));
        QCOMPARE(alpha.askNext(), QString("report.bin@0"));
        alpha.sendFrame(partFrame(data.left(40 * 1024), false));
        alpha.sendHashCheck();
        QVERIFY(E2e::waitFor([&]() {
            return QFileInfo(b.messageFolders("incomplete").value(0) + "/files/report.bin").size() == 40 * 1024;
        }, Timeout));
    }
    QVERIFY(waitLost(b, "Alpha", 1));
    const QString folder = b.messageFolders("incomplete").value(0);

    CLyingPeer gamma;
    QVERIFY(gamma.connectTo(b.linkPort(), "Gamma"));
    QCOMPARE(gamma.offer(0, fromGamma.id, fromGamma.size), 6);
    QVERIFY(b.workLogText().contains("Часть сообщения с id 'half-id' принята от абонента 'alpha'"));
    QCOMPARE(E2e::fileBytes(folder + "/files/report.bin"), data.left(40 * 1024));

    CLyingPeer alpha;
    QVERIFY(alpha.connectTo(b.linkPort(), "Alpha"));
    QCOMPARE(alpha.offer(0, fromAlpha.id, fromAlpha.size), 1);
    const QString asked = alpha.askNext();
    QCOMPARE(asked, QString("report.bin@%1").arg(40 * 1024));
    QVERIFY(completeFrom(alpha, fromAlpha, asked));
    QVERIFY(E2e::waitFor([&]() { return !b.findMessage("input", fromAlpha.id).isEmpty(); }, Timeout));
    QCOMPARE(E2e::fileBytes(b.findMessage("input", fromAlpha.id) + "/files/report.bin"), data);
}

// On the IP channel a peer is the abonent it names only when it calls from that
// abonent's address: an impostor gets none of the mail waiting for the abonent.
void tst_HostilePeer::impostorIsRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("seenChecking"); // Beta's release record holds Alpha as checking

    QTest::newRow("from another address") << "Alpha" << "127.0.0.2" << false;
    QTest::newRow("from another address, naming an abonent seen to check") << "Alpha" << "127.0.0.2" << true;
    QTest::newRow("a name the directory lacks") << "Zulu" << "127.0.0.1" << false;
}

void tst_HostilePeer::impostorIsRefused()
{
    QFETCH(QString, name);
    QFETCH(QString, from);
    QFETCH(bool, seenChecking);

    CWorkstation b("Beta");
    QCOMPARE(b.install(), QString());
    QCOMPARE(b.configure({ { "Alpha", freePort(), QString() } }), QString());
    if (seenChecking)
        QCOMPARE(CAbonentReleases::setVerified("alpha", CAbonentReleases::CheckingRelease), QString());
    const QByteArray releases = E2e::fileBytes(CAbonentReleases::filePath());
    QVERIFY(b.start());
    QTemporaryDir files;
    const QString file = files.filePath("mail.txt");
    QVERIFY(E2e::writeFile(file, 1000));
    const QString id = b.send({ "Alpha" }, { file });
    QVERIFY(!id.isEmpty());

    CLyingPeer impostor;
    QVERIFY(impostor.connectTo(b.linkPort(), name, QHostAddress(from)));
    QCOMPARE(impostor.disconnectReason(), 69);
    QVERIFY(impostor.waitClosed());
    QVERIFY(!impostor.saw(CPacketMessageSendingRequest::Type));
    const QString line = QStringLiteral("Отказано в соединении с адреса %1, представившемся абонентом '%2'").arg(from, name);
    QVERIFY2(E2e::waitFor([&]() { return b.workLogText().contains(line); }, Timeout), qPrintable(b.workLogText().right(2000)));
    QCOMPARE(E2e::transmitState(b.findMessage("output", id), "alpha"), 0);
    // A stranger is no abonent: nothing is said of the abonent it named or of its release.
    for (const QString& said : { QStringLiteral("Абонент '%1'").arg(name), QStringLiteral("прежней версии"),
                                 QStringLiteral("abonents.releases") })
        QVERIFY2(!b.workLogText().contains(said), qPrintable(said + '\n' + b.workLogText().right(2000)));
    QCOMPARE(E2e::fileBytes(CAbonentReleases::filePath()), releases);
}

// A peer written from the packet table alone: its card's second text is empty and no
// hash check follows its control packets (one covers its data before its transit
// information). Such a station of another implementation is served as one of the
// previous release: it takes Beta's message, which Beta records delivered, and Beta
// records the status the peer sends later; Beta takes the peer's message, places it and
// confirms it as delivered.
void tst_HostilePeer::packetTablePeerExchangesMessagesAndStatuses()
{
    CWorkstation b("Beta");
    QCOMPARE(b.install(), QString());
    QCOMPARE(b.configure({ { "Alpha", freePort(), QString() } }), QString());
    QVERIFY(b.start());
    QTemporaryDir files;
    const QString file = files.filePath("report.bin");
    QVERIFY(E2e::writeFile(file, 300 * 1024, 3));
    const QString id = b.send({ "Alpha" }, { file });
    QVERIFY(!id.isEmpty());
    const QString output = b.findMessage("output", id);

    CLyingPeer peer;
    QVERIFY(peer.open(b.linkPort()));
    peer.sendFrame(CLyingPeer::versionFrame());
    peer.sendFrame(CLyingPeer::cardFrame("Alpha", QString()));
    QVERIFY(peer.waitFrame(CPacketInfo::Type));

    // Beta's message: the offer, the record, the one attachment from its start.
    const auto offer = peer.waitFrame(CPacketMessageSendingRequest::Type);
    QVERIFY(offer);
    CPacketMessageSendingRequest offered;
    parse(*offer, &offered);
    QCOMPARE(offered.messageId, id);
    CPacketMessageSendingResponse ready;
    ready.code = CPacketMessageSendingResponse::AnswerReady;
    peer.sendFrame(CLyingPeer::frameOf(ready));
    QVERIFY(peer.waitFrame(CPacketMessage::Type));
    QVERIFY(peer.waitFrame(CPacketMessageAttachRequest::Type));
    CPacketMessageAttachResponse fromStart;
    fromStart.name = QStringLiteral("report.bin");
    peer.sendFrame(CLyingPeer::frameOf(fromStart));
    QByteArray received;
    for (bool last = false; !last;) {
        const auto part = peer.waitFrame(CPacketMessageAttach::Type);
        QVERIFY(part);
        CPacketMessageAttach attach;
        parse(*part, &attach);
        received += attach.part;
        last = attach.last;
    }
    QCOMPARE(received, E2e::fileBytes(file));
    QVERIFY(peer.waitFrame(CPacketMessageAttachRequest::Type));
    peer.sendFrame(CLyingPeer::frameOf(CPacketMessageAttachResponse()));
    QVERIFY(peer.waitFrame(CPacketMessageTransitInfo::Type));
    CPacketMessageTransitInfoConfirmation taken;
    taken.asInput = true;
    peer.sendFrame(CLyingPeer::frameOf(taken));
    // Delivered, as the peer took it as its own; the peer's later status is recorded too.
    QVERIFY2(E2e::waitFor([&] { return E2e::transmitState(output, "alpha") == 1; }, Timeout), qPrintable(b.workLogText()));
    QVERIFY(E2e::statusHistory(output, "alpha").contains(QString::number(CMessageStatusModel::Delivered)));
    CTaskMessageStatus status;
    status.messageId = id;
    status.receiver = QStringLiteral("Alpha");
    status.taskReceiver = QStringLiteral("Beta");
    status.dateTime = QDateTime::currentDateTimeUtc();
    status.status = CMessageStatusModel::Received;
    CPacketTask task;
    task.task = status.toByteArray();
    peer.sendFrame(CLyingPeer::frameOf(task));
    QVERIFY(peer.waitFrame(CPacketTaskConfirmation::Type));
    QVERIFY2(E2e::waitFor([&] { return E2e::statusHistory(output, "alpha").contains(QString::number(CMessageStatusModel::Received)); },
                          Timeout),
             qPrintable(E2e::statusHistory(output, "alpha").join('\n')));

    // The peer's message: placed at Beta, which confirms it took it as its own.
    const CPeerMessage message = peerMessage(files.path(), QStringLiteral("from-the-table"),
                                             { { QStringLiteral("notes.txt"), patterned(200 * 1024, 4) } });
    QVERIFY(!message.id.isEmpty());
    QCOMPARE(peer.offer(0, message.id, message.size), int(CPacketMessageSendingResponse::AnswerReady));
    peer.sendFrame(recordFrame(message));
    QCOMPARE(peer.askNext(), QStringLiteral("notes.txt@0"));
    bool asInput = false;
    QVERIFY(completeFrom(peer, message, QStringLiteral("notes.txt@0"), &asInput));
    QVERIFY(asInput);
    QVERIFY2(E2e::waitFor([&] { return !b.findMessage("input", message.id).isEmpty(); }, Timeout), qPrintable(b.workLogText()));
    QCOMPARE(E2e::fileBytes(QDir(b.findMessage("input", message.id)).filePath("files/notes.txt")), message.contents.value("notes.txt"));
    QVERIFY(b.workLogText().contains(QStringLiteral("Абонент 'Alpha' работает на прежней версии программы")));
}

// A connection that names an abonent and then only keeps its line alive holds the
// name until the abonent itself calls: the newer connection takes the name.
void tst_HostilePeer::idleHolderGivesWayToTheAbonent()
{
    CWorkstation a("Alpha");
    CWorkstation b("Beta");
    QCOMPARE(E2e::installPeers(a, b), QString());
    QVERIFY(b.start());
    CLyingPeer holder;
    QVERIFY(holder.connectTo(b.linkPort(), "Alpha"));

    QVERIFY(a.start());
    QTemporaryDir files;
    const QString file = files.filePath("report.txt");
    QVERIFY(E2e::writeFile(file, 1000));
    const QString id = a.send({ "Beta" }, { file });
    QVERIFY(!id.isEmpty());
    const QString output = a.findMessage("output", id);
    QElapsedTimer pinged;
    pinged.start();
    const bool delivered = E2e::waitFor(
        [&]() {
            if (pinged.elapsed() > 1000 && holder.isConnected()) {
                holder.ping();
                pinged.restart();
            }
            return E2e::transmitState(output, "beta") == 1;
        },
        30000);
    QVERIFY2(delivered, qPrintable(b.workLogText().right(2000)));
    QCOMPARE(holder.disconnectReason(), 67);
}

// Both ends call each other at once: whichever call introduces itself first, the daemon
// keeps the call placed by the abonent of the lower name, as the peer does, and ends
// the other as a duplicate.
void tst_HostilePeer::crossingCallsKeepOneConnection_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("daemonsCallFirst");
    QTest::addColumn<bool>("daemonsCallKept");

    QTest::newRow("lower name, its call introduced first") << "Alpha" << false << false;
    QTest::newRow("lower name, the daemon's call introduced first") << "Alpha" << true << false;
    QTest::newRow("higher name, its call introduced first") << "Zulu" << false << true;
    QTest::newRow("higher name, the daemon's call introduced first") << "Zulu" << true << true;
}

void tst_HostilePeer::crossingCallsKeepOneConnection()
{
    QFETCH(QString, peer);
    QFETCH(bool, daemonsCallFirst);
    QFETCH(bool, daemonsCallKept);

    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    CWorkstation b("Beta");
    QCOMPARE(b.install(), QString());
    QCOMPARE(b.configure({ { peer, listener.serverPort(), QString() } }), QString());
    QVERIFY(b.start());
    // The daemon checks at once whether its abonent answers: its call comes in.
    QVERIFY(listener.waitForNewConnection(Timeout));
    CLyingPeer called(listener.nextPendingConnection());
    CLyingPeer calling;
    QVERIFY(calling.open(b.linkPort()));

    CLyingPeer& first = daemonsCallFirst ? called : calling;
    CLyingPeer& second = daemonsCallFirst ? calling : called;
    QVERIFY(first.introduce(peer));
    QVERIFY(first.waitFrame(CPacketNothingToSend::Type)); // working
    QVERIFY(second.introduce(peer));

    CLyingPeer& kept = daemonsCallKept ? called : calling;
    CLyingPeer& dropped = daemonsCallKept ? calling : called;
    QCOMPARE(dropped.disconnectReason(), 67);
    QVERIFY(dropped.waitClosed());
    // The kept one works on: it ends only when both sides have had nothing to send.
    kept.send(CLyingPeer::frameOf(CPacketNothingToSend()));
    QCOMPARE(kept.disconnectReason(), 65);
}

void tst_HostilePeer::floodLeavesRoomForTheAbonent_data()
{
    QTest::addColumn<QString>("source"); // empty: 1000 addresses of 127.2.0.0/16 in turn
    QTest::addColumn<QStringList>("spellings"); // the names the connections introduce; none: each sends one byte
    QTest::addColumn<int>("rate");              // connections a second, 64 held at once

    // Faster than the hostile hosts that were seen (2,000 a second), or slow enough that
    // the abonent's connections stay for a while.
    QTest::newRow("a known abonent under 64 spellings of its name") << "127.0.0.3" << CLyingPeer::spellingsOf(QStringLiteral("gamma")) << 200;
    QTest::newRow("one byte from one address") << "127.0.0.5" << QStringList() << 5000;
    QTest::newRow("one byte from rotating addresses") << QString() << QStringList() << 5000;
}

// A host floods Beta's IP channel with connections while Alpha sends Beta a message:
// the message arrives, Beta's threads stay bounded by its places, and its logs grow
// little, with no line longer than 1 KB.
void tst_HostilePeer::floodLeavesRoomForTheAbonent()
{
    QFETCH(QString, source);
    QFETCH(QStringList, spellings);
    QFETCH(int, rate);
    const QList<QHostAddress> sources = source.isEmpty() ? CConnectionFlood::rotatingSources(1000) : QList<QHostAddress>{ QHostAddress(source) };
    const int flood = 10 * rate;
    const int maxThreads = 150;
    const qint64 maxLogGrowth = 512 * 1024;

    CWorkstation a("Alpha");
    CWorkstation b("Beta");
    QCOMPARE(a.install(), QString());
    QCOMPARE(b.install(), QString());
    QCOMPARE(a.configure({ b.asPeer() }), QString());
    QCOMPARE(b.configure({ a.asPeer(), { "Gamma", freePort(), QString(), QByteArray(), "127.0.0.3" } }), QString());
    QVERIFY(b.start());
    QVERIFY(a.start());
    QTemporaryDir files;
    const QString file = files.filePath("report.bin");
    QVERIFY(E2e::writeFile(file, 64 * 1024));
    // Alpha checks at its start that Beta answers: Beta has known it call before.
    QVERIFY(E2e::waitFor([&] { return b.workLogText().contains(QStringLiteral("Установлено соединение с 'Alpha'")); }, Timeout));
    const qint64 logBefore = b.logBytes();

    qint64 threads = 0;
    const auto sampled = [&](const std::function<bool()>& condition) {
        return [&, condition] {
            threads = qMax(threads, E2e::threadCount(b.pid()));
            return condition();
        };
    };
    const CConnectionFlood::Opening opening = [&spellings](qint64 n) {
        return spellings.isEmpty() ? QByteArray("x")
                                   : CLyingPeer::versionFrame() + CLyingPeer::cardFrame(spellings.at(int(n % spellings.size())));
    };
    {
        CConnectionFlood hostile({ b.linkPort(), sources, opening, 0, 64, rate });
        QVERIFY(E2e::waitFor(sampled([&] { return hostile.opened() >= flood / 2; }), 60000));
        const QString id = a.send({ "Beta" }, { file });
        QVERIFY(!id.isEmpty());
        const bool arrived = E2e::waitFor(sampled([&] { return !b.findMessage("input", id).isEmpty(); }), 60000);
        QVERIFY2(arrived, qPrintable(b.workLogText().right(3000)));
        QVERIFY(E2e::waitFor(sampled([&] { return hostile.opened() >= flood; }), 60000));
    }
    qInfo("Beta ran %lld threads at most; its logs grew by %lld bytes", threads, b.logBytes() - logBefore);
    QVERIFY(b.isRunning());
    QVERIFY2(threads <= maxThreads, qPrintable(QString::number(threads)));
    const qint64 growth = b.logBytes() - logBefore;
    QVERIFY2(growth < maxLogGrowth, qPrintable(QString::number(growth)));
    const int longest = b.longestLogLine();
    QVERIFY2(longest < 1024, qPrintable(QString::number(longest)));
}

// Alpha listens on a second address of the machine, the one Beta knows it by: its
// calls leave from there, so Beta takes them for Alpha's and the message arrives.
void tst_HostilePeer::callsLeaveFromTheListenAddress()
{
    const QString second = QStringLiteral("127.0.0.2");
    CWorkstation a("Alpha");
    CWorkstation b("Beta");
    QCOMPARE(a.install(), QString());
    QCOMPARE(b.install(), QString());
    QCOMPARE(a.configure({ b.asPeer() }, { { "Details/linkNetListenAddress", second } }), QString());
    QCOMPARE(b.configure({ { "Alpha", a.linkPort(), QString(), QByteArray(), second } }), QString());
    QVERIFY(a.start());
    QVERIFY(b.start());
    QTemporaryDir files;
    const QString file = files.filePath("report.txt");
    QVERIFY(E2e::writeFile(file, 1000));
    const QString id = a.send({ "Beta" }, { file });
    QVERIFY(!id.isEmpty());
    QVERIFY2(E2e::waitFor([&] { return !b.findMessage("input", id).isEmpty(); }, 30000), qPrintable(b.workLogText().right(2000)));
    QVERIFY2(E2e::waitFor([&] { return a.workLogText().contains(QStringLiteral("Вызываем абонента 'Beta'")); }, Timeout),
             qPrintable(a.workLogText()));
    QVERIFY2(!b.logText().contains(QStringLiteral("Отказано в соединении с адреса")), qPrintable(b.logText().right(2000)));
}

QTEST_GUILESS_MAIN(tst_HostilePeer)
#include "tst_hostilepeer.moc"
