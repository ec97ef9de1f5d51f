/*
 * Runs one end of a framed IPC connection on a 20 ms timer. Each tick reads every complete frame
 * through the frame reader, decodes it with the packet cache and hands it to processPacket, then
 * calls processPacket(nullptr) once while connected. stop() and fail() only set an atomic flag,
 * and a later tick turns it into finish(), which stops the timer, closes or reports the peer,
 * clears and emits finished. Outgoing packets become frames with a 4-byte big-endian length and
 * are written under a time limit.
 */
#include "cipcprotocol.h"

#include "cipcframebudget.h"
#include "cipckey.h"
#include "cipcpacket.h"
#include "cipcpacketcache.h"
#include "cipcpacketsfactory.h"
#include "csettings.h"
#include "globaldebug.h"
#include "globalfiles.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

namespace {

const QString Source = QStringLiteral("CIpcProtocol");
const int TickInterval = 20;

void log(const QString& text)
{
    Global::debug(Source, text, 0);
}

int maxWriteTime()
{
    // The static keeps the first value read, so a later change to the setting is not seen by a
    // running process.
    static const int value = CSettings().intValue(QStringLiteral("Details/ipcSocketMaxWriteTime"), 1000, 100, 5000);
    return value;
}

// A socket takes any amount into its own buffer at once, so the time limit is
// applied to the peer taking the bytes.
bool writeInTime(QTcpSocket& socket, const QByteArray& data, int limit)
{
    // One clock covers both writeAll and the wait for the peer, so limit bounds the whole write
    // rather than each step.
    QElapsedTimer clock;
    clock.start();
    if (!Global::writeAll(&socket, data, limit))
        return false;
    socket.flush();
    while (socket.bytesToWrite() > 0) {
        // With a limit of 1000 ms and writeAll taking 700 ms, each wait gets at most the remaining
        // 300 ms; once nothing remains the write fails without waiting.
        const qint64 left = limit - clock.elapsed();
        if (left <= 0 || !socket.waitForBytesWritten(int(left)))
            return false;
    }
    return true;
}

} // namespace

int CIpcProtocol::maxFrameSize()
{
    static const int value = CSettings().intValue(QStringLiteral("Details/ipcMaxFrameSize"), 64 << 20, 1 << 20, 1 << 30);
    return value;
}

CIpcProtocol::CIpcProtocol(QObject* parent)
    : QObject(parent)
    , m_reader(maxFrameSize())
{
}

CIpcProtocol::~CIpcProtocol() = default;

void CIpcProtocol::setSocket(QTcpSocket* socket)
{
    // Resetting to the pointer already held would delete the socket being handed in, so the same
    // pointer is ignored.
    if (m_socket.get() != socket)
        m_socket.reset(socket);
}

void CIpcProtocol::setAcceptedPeer(uint userId)
{
    m_accepted = true;
    m_peerUserId = userId;
}

void CIpcProtocol::setFrameBudget(std::shared_ptr<CIpcFrameBudget> budget)
{
    m_budget = std::move(budget);
}

bool CIpcProtocol::peerUserId(uint* userId) const
{
    if (m_accepted)
        *userId = m_peerUserId;
    return m_accepted;
}

void CIpcProtocol::helloAccepted()
{
    m_helloAccepted = true;
    m_reader.setMaxBodySize(maxFrameSize());
    if (m_socket)
        m_socket->setReadBufferSize(SocketBufferSize);
}

// A peer not yet accepted gets no more memory than one small frame and the next.
void CIpcProtocol::limitUnauthenticated()
{
    // Only a server-accepted peer before helloAccepted is limited; a connection this end made gets
    // the full limit at once. The limited read buffer is 2 × (65536 + 4) = 131080 bytes: one
    // largest frame with its length field, and the next.
    const bool limited = m_accepted && !m_helloAccepted;
    m_reader.setMaxBodySize(limited ? UnauthenticatedFrameSize : maxFrameSize());
    if (m_socket)
        m_socket->setReadBufferSize(limited ? 2 * (UnauthenticatedFrameSize + 4) : SocketBufferSize);
}

QByteArray CIpcProtocol::toByteArray(const CIpcPacket& packet)
{
    QByteArray frame;
    QDataStream stream(&frame, QIODevice::WriteOnly);
    stream.setVersion(CIpcPacket::StreamVersion);
    // A zero length is written first and overwritten once the body size is known.
    stream << quint32(0) << packet.type();
    packet.toDataStream(stream);
    // The length excludes its own 4 bytes: 10 bytes of fields give an 18-byte frame with length
    // 14.
    qToBigEndian<quint32>(quint32(frame.size() - 4), frame.data());
    return frame;
}

void CIpcProtocol::write(const QByteArray& data)
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
        log(QStringLiteral("Попытка записать данные в несоединенный сокет"));
        // The data is dropped, and disconnecting lets the next tick see no connection and finish.
        if (m_socket)
            m_socket->disconnectFromHost();
        return;
    }
    if (CSettings().debugIpcData())
        log(QStringLiteral("Запись: %1").arg(QString::fromLatin1(data.toHex())));
    if (writeInTime(*m_socket, data, maxWriteTime()))
        return;
    log(QStringLiteral("Не удалось записать данные в сокет за отведенное время. %1. Разрыв соединения.")
            .arg(m_socket->errorString()));
    m_socket->disconnectFromHost();
}

QByteArray CIpcProtocol::protectHash(const QByteArray& data)
{
    const CIpcKey* key = CIpcKey::shared();
    if (!key)
        return QByteArray();
    // The salt is appended before masking, so both the data and the salt are XOR-ed byte by byte.
    QByteArray bytes = data + key->salt();
    for (char& c : bytes)
        c = char(c ^ key->mask());
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha3_512);
}

void CIpcProtocol::start()
{
    // The timer and the cache are made once and kept across restarts, so a restart refills the
    // packets cached by the earlier run.
    if (!m_timer) {
        m_timer = std::make_unique<QTimer>();
        m_timer->setInterval(TickInterval);
        connect(m_timer.get(), &QTimer::timeout, this, &CIpcProtocol::internalTick);
    }
    if (!m_packets)
        m_packets = std::make_unique<CIpcPacketCache>(packetsFactory());
    // Before the hooks, so that a stop asked for by onStart holds.
    m_stopRequested = false;
    // Drops any partial frame left over from an earlier run.
    m_reader.reset();
    if (m_accepted && m_budget)
        m_reader.setBudget(m_budget, m_peerUserId);
    limitUnauthenticated();
    clear();
    onStart();
    m_timer->start();
}

void CIpcProtocol::stop()
{
    m_stopRequested = true;
}

void CIpcProtocol::onStart()
{
}

void CIpcProtocol::clear()
{
}

void CIpcProtocol::onStop()
{
}

void CIpcProtocol::internalTick()
{
    // Read before the frames are processed, so frames still buffered from a peer that has gone are
    // handed on in this tick before finish(true).
    const bool connected = m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
    if (m_stopRequested) {
        // Ends without reading the frames still waiting and without onStop.
        finish(false);
        return;
    }
    readFrames();
    // A stop asked for while reading waits for the next tick, and no packet after
    // it is handed on.
    if (m_stopRequested)
        return;
    if (connected)
        processPacket(nullptr);
    else
        finish(true);
}

void CIpcProtocol::readFrames()
{
    if (!m_socket)
        return;
    // Checked between frames, so a stop or fail raised by processPacket ends reading after the
    // current packet.
    while (!m_stopRequested) {
        QByteArray body;
        const CIpcFrameReader::Result frame = m_reader.read(*m_socket, &body);
        if (frame == CIpcFrameReader::NeedMore) {
            // The partial frame stays in the reader until more bytes arrive in a later tick.
            logBudgetWait();
            return;
        }
        // Cleared for each completed frame, so the next frame that waits for budget is logged once
        // again.
        m_budgetWaitLogged = false;
        if (frame == CIpcFrameReader::BadLength) {
            fail(QStringLiteral("Недопустимая длина кадра %1. Разрыв соединения.").arg(m_reader.badLength()));
            return;
        }
        if (CSettings().debugIpcData())
            log(QStringLiteral("Чтение: %1").arg(QString::fromLatin1(body.toHex())));
        CIpcPacket* packet = nullptr;
        qint32 type = 0;
        switch (m_packets->decode(body, &packet, &type)) {
        case CIpcPacketCache::Decoded:
            processPacket(packet);
            break;
        case CIpcPacketCache::UnknownType:
            fail(QStringLiteral("Фабрика протоколов не смогла создать пакет для типа %1. Остановка.").arg(type));
            return;
        case CIpcPacketCache::Truncated:
            fail(QStringLiteral("Пакет типа %1 короче своих полей или поврежден. Разрыв соединения.").arg(type));
            return;
        }
    }
}

// Once per frame: a peer whose unfinished frames fill its account's share is told of
// in the log, its bytes meanwhile left in the kernel.
void CIpcProtocol::logBudgetWait()
{
    if (m_budgetWaitLogged || !m_reader.waitsForBudget())
        return;
    m_budgetWaitLogged = true;
    log(QStringLiteral("Недочитанные кадры пользователя %1 заняли отведенные ему %2 байт; кадр ждет своей очереди")
            .arg(m_peerUserId)
            .arg(m_budget->perAccount()));
}

void CIpcProtocol::fail(const QString& text)
{
    log(text);
    // fail only sets the flag; internalTick returns after readFrames, and the next tick calls
    // finish(false).
    m_reader.reset();
    m_stopRequested = true;
}

void CIpcProtocol::finish(bool peerGone)
{
    // Stopping the timer first means no further tick runs after finished is emitted.
    m_timer->stop();
    if (peerGone) {
        onStop();
    } else if (m_socket) {
        m_socket->disconnectFromHost();
    }
    clear();
    emit finished();
}
