// A peer that speaks the protocol between daemons but lies: it names an attachment
// outside the message folder, offers a level the daemon does not serve, forges a
// status for a message it never carried and sends a frame of 2 GiB. The daemon
// refuses each, keeps running and writes nothing outside its message folders.
#include "cworkstation.h"

#include "cormixmessage.h"
#include "cpacketinfo.h"
#include "cpacketmessage.h"
#include "cpacketmessagesendingrequest.h"
#include "cpacketmessagesendingresponse.h"
#include "cpackettask.h"
#include "cpacketversion.h"
#include "ctaskmessagestatus.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>

#include <optional>

namespace {

const int Timeout = 10000;

QByteArray frameOf(const CPacket& packet)
{
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    stream.setVersion(CPacket::StreamVersion);
    packet.toDataStream(stream);
    QByteArray head(6, '\0');
    qToBigEndian<quint32>(quint32(payload.size() + 2), head.data());
    qToBigEndian<quint16>(packet.type(), head.data() + 4);
    return head + payload;
}

// One connection to the daemon's IP channel, driven frame by frame.
class CLyingPeer
{
public:
    bool connectTo(quint16 port, const QString& name)
    {
        // The channel starts listening a moment after the daemon answers its IPC port.
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            m_socket.connectToHost(QHostAddress::LocalHost, port);
            if (m_socket.waitForConnected(1000))
                break;
            m_socket.abort();
            if (clock.elapsed() > Timeout)
                return false;
            QThread::msleep(100);
        }
        CPacketVersion version;
        version.version = 16;
        CPacketInfo card;
        card.abonentName = name;
        card.silentTimeout = 30000;
        send(frameOf(version) + frameOf(card));
        return waitFrame(CPacketInfo::Type).has_value();
    }

    void send(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        m_socket.waitForBytesWritten(Timeout);
    }

    // The payload of the next frame of that type; frames of other types are passed
    // over. Nothing when the connection ends or the time is up.
    std::optional<QByteArray> waitFrame(quint16 type)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < Timeout) {
            while (m_buffer.size() >= 6) {
                const quint32 length = qFromBigEndian<quint32>(m_buffer.constData());
                if (m_buffer.size() < int(length) + 4)
                    break;
                const quint16 frameType = qFromBigEndian<quint16>(m_buffer.constData() + 4);
                const QByteArray payload = m_buffer.mid(6, int(length) - 2);
                m_buffer.remove(0, int(length) + 4);
                if (frameType == type)
                    return payload;
            }
            if (!m_socket.waitForReadyRead(200) && m_socket.state() != QAbstractSocket::ConnectedState)
                return std::nullopt;
            m_buffer += m_socket.readAll();
        }
        return std::nullopt;
    }

    // The daemon's answer to an offer.
    int offer(int secrecy, const QString& id, qint64 size)
    {
        CPacketMessageSendingRequest request;
        request.secrecy = secrecy;
        request.messageId = id;
        request.size = size;
        send(frameOf(request));
        const auto answer = waitFrame(CPacketMessageSendingResponse::Type);
        if (!answer)
            return -1;
        QDataStream stream(*answer);
        stream.setVersion(CPacket::StreamVersion);
        CPacketMessageSendingResponse response;
        response.fromDataStream(stream);
        return response.code;
    }

    // The daemon ended the connection in time.
    bool waitClosed()
    {
        QElapsedTimer clock;
        clock.start();
        while (m_socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < Timeout) {
            m_socket.waitForReadyRead(200);
            m_socket.readAll();
        }
        return m_socket.state() != QAbstractSocket::ConnectedState;
    }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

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
    peer.send(frameOf(message));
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
    peer.send(frameOf(task));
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
