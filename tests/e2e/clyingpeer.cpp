/*
 * A test peer that speaks the daemon's link framing by hand over a Wire, by default a TCP socket
 * it owns. Each frame is a 4-byte big-endian length covering a 2-byte type and the serialized
 * packet. Helpers build version, card, raw head and oversized record frames. The peer connects,
 * introduces itself, offers messages and waits for typed frames, keeping partial input between
 * calls. sendFrame() feeds a running digest that sendHashCheck() sends and resets, so any frame
 * meant to be checked must go through sendFrame() rather than send().
 */
#include "clyingpeer.h"

#include "cbasepacketdisconnect.h"
#include "cbasepacketping.h"
#include "cpacketchallenge.h"
#include "cpacketinfo.h"
#include "cpacketkeyproof.h"
#include "cpacketmessageattachrequest.h"
#include "cpacketmessageattachresponse.h"
#include "cpacketmessagesendingrequest.h"
#include "cpacketmessagesendingresponse.h"
#include "cpacketversion.h"
#include "ctransportprotocol.h"

#include <QDataStream>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QThread>
#include <QtEndian>

QByteArray CLyingPeer::frameOf(const CPacket& packet)
{
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    stream.setVersion(CPacket::StreamVersion);
    packet.toDataStream(stream);
    QByteArray head(6, '\0');
    // The length counts the two type bytes but not itself: a 10-byte payload gives 12.
    qToBigEndian<quint32>(quint32(payload.size() + 2), head.data());
    qToBigEndian<quint16>(packet.type(), head.data() + 4);
    return head + payload;
}

namespace {

class _CTcpWire : public CLyingPeer::Wire
{
public:
    explicit _CTcpWire(QTcpSocket* socket)
        : m_socket(socket)
    {
        // The socket is detached from any Qt parent so that the unique_ptr is its only owner.
        m_socket->setParent(nullptr);
    }

    void write(const QByteArray& bytes) override
    {
        m_socket->write(bytes);
        m_socket->waitForBytesWritten(CLyingPeer::Timeout);
    }

    QByteArray read(int msecs) override
    {
        // It waits only when nothing is buffered, and an msecs of 0 returns what is already there.
        if (m_socket->bytesAvailable() == 0 && msecs > 0)
            m_socket->waitForReadyRead(msecs);
        return m_socket->readAll();
    }

    bool isConnected() const override { return m_socket->state() == QAbstractSocket::ConnectedState; }

private:
    std::unique_ptr<QTcpSocket> m_socket;
};

} // namespace

CLyingPeer::CLyingPeer()
    : CLyingPeer(new QTcpSocket)
{
}

CLyingPeer::CLyingPeer(QTcpSocket* accepted)
    : m_wire(std::make_unique<_CTcpWire>(accepted))
{
}

CLyingPeer::CLyingPeer(std::unique_ptr<Wire> wire)
    : m_wire(std::move(wire))
{
}

CLyingPeer::~CLyingPeer() = default;

bool CLyingPeer::connectTo(quint16 port, const QString& name, const QHostAddress& from)
{
    return open(port, from) && introduce(name);
}

bool CLyingPeer::open(quint16 port, const QHostAddress& from)
{
    // The channel starts listening a moment after the daemon answers its IPC port.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        auto socket = std::make_unique<QTcpSocket>();
        // Binding first makes the daemon see the chosen source address.
        if (!from.isNull())
            socket->bind(from);
        socket->connectToHost(QHostAddress::LocalHost, port);
        if (socket->waitForConnected(1000)) {
            m_wire = std::make_unique<_CTcpWire>(socket.release());
            return true;
        }
        if (clock.elapsed() > Timeout)
            return false;
        // A failed socket is dropped and a new one is tried every 100 ms until Timeout has passed.
        QThread::msleep(100);
    }
}

QByteArray CLyingPeer::versionFrame()
{
    CPacketVersion version;
    version.version = 16;
    return frameOf(version);
}

QByteArray CLyingPeer::cardFrame(const QString& name, const QString& text)
{
    // The previous release's card: a peer that sends no hash checks, whose packets are
    // taken at once.
    CPacketInfo card;
    card.abonentName = name;
    card.secondText = text;
    card.silentTimeout = 30000;
    return frameOf(card);
}

QStringList CLyingPeer::spellingsOf(const QString& name)
{
    QStringList spellings;
    // Bits 0 to 4 of i capitalize the first five characters and bit 5 adds a trailing dot, so i =
    // 33 turns peer01 into Peer01 with a dot; the name needs at least five characters.
    for (int i = 0; i < 64; ++i) {
        QString spelled = name;
        for (int letter = 0; letter < 5; ++letter) {
            if (i & (1 << letter))
                spelled[letter] = spelled.at(letter).toUpper();
        }
        spellings << spelled + (i & 32 ? QStringLiteral(".") : QString());
    }
    return spellings;
}

QByteArray CLyingPeer::frameHead(quint16 type, quint32 bodyLength)
{
    QByteArray head(6, '\0');
    qToBigEndian<quint32>(bodyLength, head.data());
    qToBigEndian<quint16>(type, head.data() + 4);
    return head;
}

QByteArray CLyingPeer::recordListing(const QString& id, const QString& sender, int count)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    const QDateTime now = QDateTime::currentDateTime();
    out << qint32(4) << qint32(1) << id << qint32(0) << qint8(1) << now << now.toUTC() << sender << sender.toLower()
        << qint32(1) << QStringLiteral("Beta") << QStringLiteral("beta") << qint32(count);
    for (int i = 0; i < count; ++i)
        out << QStringLiteral("a%1").arg(i) << QString() << QString() << qint64(0) << qint64(0);
    out << qint32(1) << QString() << QString() << QDateTime();
    // The listing holds count entries named a0, a1 and so on, and then the whole stream is
    // compressed.
    return qCompress(bytes);
}

bool CLyingPeer::introduce(const QString& name)
{
    sendFrame(versionFrame());
    sendFrame(cardFrame(name));
    return waitFrame(CPacketInfo::Type).has_value();
}

bool CLyingPeer::introduceWithoutKey(const QString& name)
{
    sendFrame(versionFrame());
    sendFrame(cardFrame(name, CTransportProtocol::cardText()));
    sendHashCheck();
    if (!waitFrame(CPacketChallenge::Type))
        return false;
    CPacketChallenge challenge;
    challenge.value = QByteArray(32, '\0');
    // Eight random 32-bit words fill the 32-byte challenge.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(challenge.value.data()), 8);
    sendFrame(frameOf(challenge));
    sendFrame(frameOf(CPacketKeyProof()));
    // Returns without waiting for any answer to the proof.
    sendHashCheck();
    return true;
}

void CLyingPeer::send(const QByteArray& bytes)
{
    m_wire->write(bytes);
}

void CLyingPeer::ping()
{
    send(frameOf(CBasePacketPing()));
}

bool CLyingPeer::isConnected() const
{
    return m_wire->isConnected();
}

void CLyingPeer::sendFrame(const QByteArray& frame, const QByteArray& meant)
{
    // The digest skips the 4-byte length; meant lets it cover other bytes than those actually
    // sent.
    m_digest.addData((meant.isEmpty() ? frame : meant).mid(4));
    send(frame);
}

void CLyingPeer::sendHashCheck()
{
    send(QByteArray::fromHex("000000160001" "00000010") + m_digest.result());
    m_digest.reset();
}

std::optional<QByteArray> CLyingPeer::waitFrame(quint16 type, int msecs)
{
    QElapsedTimer clock;
    clock.start();
    // The first pass reads without waiting, and later passes wait up to 200 ms each.
    for (int wait = 0;; wait = 200) {
        const QByteArray came = m_wire->read(wait);
        m_buffer += came;
        while (m_buffer.size() >= 6) {
            const quint32 length = qFromBigEndian<quint32>(m_buffer.constData());
            // A frame is whole at length + 4 bytes: a length of 2 is a bare type with an empty
            // payload.
            if (m_buffer.size() < int(length) + 4)
                break;
            const quint16 frameType = qFromBigEndian<quint16>(m_buffer.constData() + 4);
            const QByteArray payload = m_buffer.mid(6, int(length) - 2);
            m_buffer.remove(0, int(length) + 4);
            m_seen << frameType;
            // Frames of other types are consumed here and only recorded in m_seen.
            if (frameType == type)
                return payload;
        }
        // Ends at msecs, or when a wait brought nothing and the wire is closed.
        if (clock.elapsed() >= msecs || (wait > 0 && came.isEmpty() && !m_wire->isConnected()))
            return std::nullopt;
    }
}

int CLyingPeer::disconnectReason()
{
    const auto payload = waitFrame(CBasePacketDisconnect::Type);
    // A one-byte payload gives its value, 0 to 255; any other payload, or no frame, gives -1.
    return payload && payload->size() == 1 ? int(quint8(payload->at(0))) : -1;
}

int CLyingPeer::offer(int secrecy, const QString& id, qint64 size)
{
    CPacketMessageSendingRequest request;
    request.secrecy = secrecy;
    request.messageId = id;
    request.size = size;
    sendFrame(frameOf(request));
    const auto answer = waitFrame(CPacketMessageSendingResponse::Type);
    // No response within the wait gives -1.
    if (!answer)
        return -1;
    QDataStream stream(*answer);
    stream.setVersion(CPacket::StreamVersion);
    CPacketMessageSendingResponse response;
    response.fromDataStream(stream);
    return response.code;
}

QString CLyingPeer::askNext()
{
    sendFrame(frameOf(CPacketMessageAttachRequest()));
    const auto answer = waitFrame(CPacketMessageAttachResponse::Type);
    if (!answer)
        return QStringLiteral("<no answer>");
    QDataStream stream(*answer);
    stream.setVersion(CPacket::StreamVersion);
    CPacketMessageAttachResponse response;
    response.fromDataStream(stream);
    // An empty name gives an empty string, otherwise name@position; a timeout gives <no answer>.
    return response.name.isEmpty() ? QString() : QStringLiteral("%1@%2").arg(response.name).arg(response.position);
}

bool CLyingPeer::waitClosed()
{
    QElapsedTimer clock;
    clock.start();
    while (m_wire->isConnected() && clock.elapsed() < Timeout)
        m_wire->read(200);
    return !m_wire->isConnected();
}
