/*
 * Client side of the transport daemon's local IPC link, driven by blocking waits instead of an
 * event loop. connectToDaemon() reaches the port on localhost and refuses a listener from another
 * account, and handshake() then sends the version, checks the daemon's version, answers its
 * challenge together with the hello and waits for a frame that is not a refusal. Frames are cut by
 * m_reader up to MaxFrameSize and decoded by the packet cache. A body that awaitAcceptance() reads
 * early is kept in m_kept and handed out first by readBody(). Every step reports a Result that
 * resultText() turns into an operator message.
 */
#include "ctransportipcclient.h"

#include "cipcdaemonidentity.h"
#include "cipcpacketcache.h"
#include "cipcprotocol.h"
#include "ctransportipcpackets.h"
#include "ctransportipcpacketsfactory.h"
#include "daemon.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QtEndian>

namespace {

// A client reads only what a daemon of this system writes; the channel table is the
// largest of it.
const qint32 MaxFrameSize = 16 << 20;

// The type is the body's first four bytes, big-endian; a body shorter than four bytes gives -1,
// which matches no packet type.
qint32 bodyType(const QByteArray& body)
{
    return body.size() >= 4 ? qFromBigEndian<qint32>(body.constData()) : -1;
}

} // namespace

CTransportIpcClient::CTransportIpcClient()
    : m_reader(MaxFrameSize)
    , m_packets(std::make_unique<CIpcPacketCache>(std::make_unique<CTransportIpcPacketsFactory>()))
{
}

CTransportIpcClient::~CTransportIpcClient() = default;

CTransportIpcClient::Result CTransportIpcClient::connectToDaemon(quint16 port, int timeout)
{
    m_socket.connectToHost(QHostAddress::LocalHost, port);
    if (!m_socket.waitForConnected(timeout))
        return NotReachable;
    // An empty reason means the listener belongs to the daemon's account; otherwise the socket is
    // aborted before anything is sent.
    if (CIpcDaemonIdentity::foreignListener(m_socket.socketDescriptor(), daemonServiceName(AppTypeTransport)).isEmpty())
        return Ok;
    m_socket.abort();
    return NotTheDaemon;
}

CTransportIpcClient::Result CTransportIpcClient::handshake(const QString& name, const QString& startFolder,
                                                           int timeout)
{
    // One deadline spans all steps. For example, with timeout 5000 and 1200 ms spent answering the
    // challenge, awaitAcceptance gets about 3800 ms.
    const QDeadlineTimer deadline(timeout);
    sendVersion();
    const Result result = answerChallenge(name, startFolder, int(deadline.remainingTime()));
    return result == Ok ? awaitAcceptance(int(deadline.remainingTime())) : result;
}

void CTransportIpcClient::sendVersion()
{
    CPacketTransportVersion version;
    version.version = TransportIpc::ProtocolVersion;
    send(version);
}

// One write: a frame written behind another that is not yet acknowledged could wait
// for the acknowledgement, and the daemon's poll would pass without it.
CTransportIpcClient::Result CTransportIpcClient::answerChallenge(const QString& name, const QString& startFolder,
                                                                 int timeout)
{
    const QDeadlineTimer deadline(timeout);
    const CIpcPacket* packet = nullptr;
    Result result = expect(TransportIpc::VersionType, int(deadline.remainingTime()), &packet);
    if (result != Ok)
        return result;
    if (static_cast<const CPacketTransportVersion*>(packet)->version != TransportIpc::ProtocolVersion)
        return WrongVersion;
    result = expect(TransportIpc::ProtectRequestType, int(deadline.remainingTime()), &packet);
    if (result != Ok)
        return result;

    CPacketTransportProtectResponse answer;
    answer.data = CIpcProtocol::protectHash(static_cast<const CPacketTransportProtectRequest*>(packet)->data);
    // An empty hash means no answer could be made, and the handshake ends refused without sending
    // anything.
    if (answer.data.isEmpty())
        return Refused;
    CPacketTransportHello hello;
    hello.clientName = name;
    hello.startFolder = startFolder;
    // The response and the hello go as two frames in one buffer.
    sendFrame(CIpcProtocol::toByteArray(answer) + CIpcProtocol::toByteArray(hello));
    return Ok;
}

CTransportIpcClient::Result CTransportIpcClient::awaitAcceptance(int timeout)
{
    QByteArray body;
    const Result result = readBody(timeout, &body);
    // A daemon that drops the link or sends Stopping after the hello has refused the client.
    // TimedOut and BadData are passed through unchanged.
    if (result == NotReachable || (result == Ok && bodyType(body) == TransportIpc::StoppingType))
        return Refused;
    // The first accepted body is not a reply to anything and is kept, so the caller's next read()
    // decodes it.
    if (result == Ok)
        m_kept.append(body);
    return result;
}

void CTransportIpcClient::send(const CIpcPacket& packet)
{
    sendFrame(CIpcProtocol::toByteArray(packet));
}

// Handed to the system at once: without an event loop nothing else would.
void CTransportIpcClient::sendFrame(const QByteArray& frame)
{
    m_socket.write(frame);
    m_socket.flush();
}

bool CTransportIpcClient::flush(int timeout)
{
    const QDeadlineTimer deadline(timeout);
    while (m_socket.bytesToWrite() > 0) {
        // Fails as soon as the deadline passes or a wait reports no progress, even with bytes
        // still pending.
        if (deadline.hasExpired() || !m_socket.waitForBytesWritten(int(deadline.remainingTime())))
            return false;
    }
    return true;
}

const CIpcPacket* CTransportIpcClient::read(int timeout, Result* result)
{
    QByteArray body;
    Result outcome = readBody(timeout, &body);
    CIpcPacket* packet = nullptr;
    if (outcome == Ok) {
        qint32 type = 0;
        // A body the cache cannot decode yields a null packet and BadData, never a partly decoded
        // one.
        if (m_packets->decode(body, &packet, &type) != CIpcPacketCache::Decoded) {
            packet = nullptr;
            outcome = BadData;
        }
    }
    if (result)
        *result = outcome;
    return packet;
}

void CTransportIpcClient::disconnectFromDaemon()
{
    m_socket.disconnectFromHost();
    // The wait runs only while bytes are still being written or the close is under way, for one
    // second at most.
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
        m_socket.waitForDisconnected(1000);
}

QString CTransportIpcClient::resultText(Result result)
{
    switch (result) {
    case Ok:
        return QString();
    case NotReachable:
        return QStringLiteral("Транспорт недоступен: нет соединения с его IPC портом");
    case WrongVersion:
        return QStringLiteral("Транспорт использует другую версию IPC протокола");
    case Refused:
        return QStringLiteral("Транспорт отклонил подключение: ключ IPC (settings/ipc.key) не совпадает "
                              "с ключом транспорта, программа запущена не из его каталога, или учетная запись "
                              "не может писать ни в один уровень секретности");
    case TimedOut:
        return QStringLiteral("Транспорт не ответил вовремя");
    case BadData:
        return QStringLiteral("Транспорт прислал непонятные данные");
    case NotTheDaemon:
        return QStringLiteral("Транспорт недоступен: его IPC порт слушает программа не его учетной записи, "
                              "ей ничего не передано");
    }
    return QString();
}

CTransportIpcClient::Result CTransportIpcClient::readBody(int timeout, QByteArray* body)
{
    // Kept bodies come first and do not touch the socket.
    if (!m_kept.isEmpty()) {
        *body = m_kept.takeFirst();
        return Ok;
    }
    // A negative timeout counts as zero: one pass over what is already buffered, then TimedOut
    // while the link stays up.
    const QDeadlineTimer deadline(qMax(timeout, 0));
    for (;;) {
        switch (m_reader.read(m_socket, body)) {
        case CIpcFrameReader::Frame:
            return Ok;
        case CIpcFrameReader::BadLength:
            return BadData;
        case CIpcFrameReader::NeedMore:
            break;
        }
        // Checked after each read attempt, so a frame already buffered is returned even when the
        // link has closed.
        if (m_socket.state() != QAbstractSocket::ConnectedState)
            return NotReachable;
        if (deadline.hasExpired())
            return TimedOut;
        // A failed wait loops again until the deadline check, or the state check catches a closed
        // link.
        if (!m_socket.waitForReadyRead(int(deadline.remainingTime()))
            && m_socket.state() == QAbstractSocket::ConnectedState && deadline.hasExpired())
            return TimedOut;
    }
}

CTransportIpcClient::Result CTransportIpcClient::expect(qint32 type, int timeout, const CIpcPacket** packet)
{
    Result result = Ok;
    *packet = read(timeout, &result);
    if (!*packet)
        return result == NotReachable ? Refused : result;
    // Stopping refuses whatever type was expected; any other unexpected type is BadData.
    if ((*packet)->type() == TransportIpc::StoppingType)
        return Refused;
    return (*packet)->type() == type ? Ok : BadData;
}
