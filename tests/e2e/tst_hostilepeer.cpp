// A peer that speaks the protocol between daemons but lies: it names an attachment
// outside the message folder, offers a level the daemon does not serve, forges a
// status for a message it never carried and sends a frame of 2 GiB. The daemon
// refuses each, keeps running and writes nothing outside its message folders.
#include "clyingpeer.h"
#include "cworkstation.h"

#include "cormixmessage.h"
#include "cpacketmessage.h"
#include "cpackettask.h"
#include "ctaskmessagestatus.h"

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

} // namespace

class tst_HostilePeer : public QObject
{
    Q_OBJECT

private slots:
    void lyingPeerIsRefusedAndTheDaemonGoesOn();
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

QTEST_GUILESS_MAIN(tst_HostilePeer)
#include "tst_hostilepeer.moc"
