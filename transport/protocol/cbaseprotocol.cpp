/*
 * Carries packets as frames on the channel's byte stream. write() puts a four-byte big-endian body
 * length, then a two-byte type and the payload. tick(), run by the tick timer or by
 * inputArrived(), reads every complete frame through m_frames, decodes it with m_packets and
 * dispatches it. Link packets are handled here; upper ones feed an MD4 digest and go to
 * processPacket(), or wait in m_held until the peer's hash check matches. A broken frame or failed
 * check goes through refuse(), which sets the stop flag so the next tick calls finish(); start()
 * must come before any tick.
 */
#include "cbaseprotocol.h"

#include "cbasepacketdisconnect.h"
#include "cbasepackethashcheck.h"
#include "cbasepacketping.h"
#include "cchannel.h"
#include "cloglevelscope.h"
#include "cpacketsfactory.h"
#include "csettings.h"
#include "cstagetimes.h"
#include "cspeedmeasure.h"
#include "globaldebug.h"
#include "globalformat.h"

#include <QScopedValueRollback>
#include <QTimer>
#include <QtEndian>

namespace {

// Only this many leading bytes of a body go to the data dump.
const int DumpBytes = 32;
// Upper bound in ms for the silence limit the peer announces, so pings go out at most every 150000
// ms apart.
const int MaxPeerSilentTimeout = 300000;
// The length prefix is not part of the body size it states, but the speed measure counts it.
const int LengthSize = 4;

void log(const QString& text, int category = Global::TransportBaseProtocolCategory)
{
    Global::debug(QStringLiteral("CBaseProtocol"), text, category);
}

} // namespace

CBaseProtocol::Tuning CBaseProtocol::processTuning()
{
    // Built on the first call only; later changes to the settings are not seen. The two timeouts
    // are multiplied by 1000 into ms.
    static const Tuning tuning = [] {
        CSettings settings;
        return Tuning{ settings.transportProtocolInterval(), settings.transportProtocolSilentTimeout() * 1000,
                       settings.transportProtocolHashCheckCount(), settings.transportProtocolMaxFrameSize(),
                       settings.transportProtocolAnswerTimeout() * 1000 };
    }();
    return tuning;
}

// m_tuning is declared before m_frames, so longestFrame() already sees the tuning here; reordering
// those members would break that.
CBaseProtocol::CBaseProtocol(CChannel* channel)
    : CAbstractProtocol(channel)
    , m_tuning(processTuning())
    , m_frames(longestFrame(), CReceiveBudget::process())
{
}

CBaseProtocol::~CBaseProtocol() = default;

void CBaseProtocol::setTuning(const Tuning& tuning)
{
    m_tuning = tuning;
    // The reader's limit follows the new maxFrameSize, still capped by the budget.
    m_frames.setMaxBodySize(longestFrame());
}

// A frame longer than its share of the budget of received frames could never be taken.
qint32 CBaseProtocol::longestFrame() const
{
    // Example: a maxFrameSize of 1048576 against a budget share of 262144 gives 262144.
    return qint32(qMin<qint64>(m_tuning.maxFrameSize, CReceiveBudget::process().longestFrame()));
}

void CBaseProtocol::start()
{
    CAbstractProtocol::start();
    // The timer and the factory are made only on the first start; a restart keeps the interval set
    // here.
    if (!m_tickTimer) {
        m_tickTimer = std::make_unique<QTimer>();
        connect(m_tickTimer.get(), &QTimer::timeout, this, &CBaseProtocol::tick);
        m_tickTimer->setInterval(m_tuning.tickInterval);
    }
    if (!m_packets.hasFactory())
        m_packets.setFactory(std::unique_ptr<CPacketsFactory>(packetsFactory()));
    // Resets the counters, the due check and the held packets, so a restart carries none of them
    // over.
    m_stopFlag = false;
    m_frames.reset();
    m_sentCount = 0;
    m_pingInterval = 0;
    m_peerReason = -1;
    m_checkDue = false;
    dropHeld();
    m_silenceTimer.start();
    m_writeTimer.start();
    CStageTimes::Scope busy(CStageTimes::Busy);
    // Makes the first frame of the next tick read the dump setting again.
    m_dumpDataRead = false;
    m_running = true;
    onStart();
    // The first timed tick comes one interval after this.
    m_tickTimer->start();
}

void CBaseProtocol::stop()
{
    // Only an atomic flag changes, which is why other threads may call this; the connection thread
    // acts on it at its next tick.
    m_stopFlag.exchange(true);
}

void CBaseProtocol::onStart()
{
    m_silenceTimer.start();
    m_pingInterval = 0;
}

void CBaseProtocol::onStop()
{
}

void CBaseProtocol::onHashMatched()
{
}

void CBaseProtocol::onLinkCorrupted(const QString&)
{
}

bool CBaseProtocol::awaitsCheck(const CPacket&) const
{
    // By default no received packet waits for a check.
    return false;
}

bool CBaseProtocol::sendsCheckAfter(quint16) const
{
    // By default no packet sends a check of its own.
    return false;
}

bool CBaseProtocol::checkMayWait(quint16) const
{
    // By default every checked packet sends its check at once.
    return false;
}

QString CBaseProtocol::packetName(quint16 type) const
{
    return QString::number(type);
}

void CBaseProtocol::setPeerSilentTimeout(int milliseconds)
{
    // Example: 90000 gives pings every 45000 ms; a negative value gives 0, which turns pings off;
    // 400000 is clamped to 300000, giving 150000.
    m_pingInterval = qBound(0, milliseconds, MaxPeerSilentTimeout) / 2;
}

void CBaseProtocol::limitFramesToGreeting(bool limited)
{
    // Example: with longestFrame() at 1048576 the limit drops to 65536 while limited, and returns
    // to 1048576 after.
    m_frames.setMaxBodySize(limited ? qMin(GreetingFrameSize, longestFrame()) : longestFrame());
}

void CBaseProtocol::write(const CPacket& packet)
{
    // Room for the length goes first; it is filled in once the body's size is known.
    QByteArray frame(LengthSize, '\0');
    {
        // Append mode makes the stream write after the reserved four bytes instead of over them.
        QDataStream stream(&frame, QIODevice::WriteOnly | QIODevice::Append);
        stream.setVersion(CPacket::StreamVersion);
        stream << qint16(packet.type());
        packet.toDataStream(stream);
    }
    const qint32 bodySize = frame.size() - LengthSize;
    // Example: a ping writes only its two-byte type, so bodySize is 2 and the prefix holds 00 00
    // 00 02.
    qToBigEndian(bodySize, frame.data());
    const bool upper = packet.type() >= CPacket::FirstUpperType;
    const bool checked = upper && sendsCheckAfter(packet.type());
    // Example: with 32 packets already in the batch, a 33rd that may wait still sends the pending
    // check before itself.
    const bool waits = checked && checkMayWait(packet.type());
    // The peer refuses any other frame before the check of what it holds.
    if (m_checkDue && !(waits && batchHasRoom(m_batchCount, m_batchBytes, bodySize)))
        sendHashCheck();
    // The measure counts the whole frame, length prefix included.
    if (m_speedMeasure)
        m_speedMeasure->addSended(frame.size());
    if (dumpData())
        dump(QStringLiteral("Запись: %1"), frame.mid(LengthSize, DumpBytes));
    // Only upper frames enter the digest and the count; the check compares bodies without their
    // length prefix.
    if (upper) {
        m_sentDigest.addData(frame.constData() + LengthSize, bodySize);
        ++m_sentCount;
    }
    channel()->write(frame);
    m_writeTimer.start();
    // Even with the periodic checks off: the peer keeps only what a check covered. One
    // that may wait goes at the end of the tick, or before the next frame that cannot.
    if (waits) {
        // The check is owed, and this packet's share counts towards the batch limits.
        m_checkDue = true;
        ++m_batchCount;
        m_batchBytes += bodySize;
    } else if (checked) {
        sendHashCheck();
    }
}

// Whether a held packet of bodySize may join a batch of count packets and bytes.
bool CBaseProtocol::batchHasRoom(int count, qint64 bytes, int bodySize) const
{
    // Example: 31 packets of 62000 bytes plus a body of 5000 make 67000, over 65536, so no room.
    return count < MaxHeldPackets && bytes + bodySize <= MaxHeldBatchBytes;
}

// Read at the first frame of a tick: a change is seen from the next tick on, and an idle
// tick, every millisecond at the fastest settings, reads no settings.
bool CBaseProtocol::dumpData()
{
    // Cached until tick() clears m_dumpDataRead.
    if (!m_dumpDataRead) {
        m_dumpData = CSettings().debugTransportData();
        m_dumpDataRead = true;
    }
    return m_dumpData;
}

void CBaseProtocol::disconnectFromAbonent(char reason)
{
    // The disconnect frame goes out first, after any check still due.
    sendDisconnect(reason);
    channel()->disconnectFromAbonent();
}

void CBaseProtocol::sendDisconnect(char reason)
{
    CBasePacketDisconnect packet;
    packet.reason = qint8(reason);
    write(packet);
}

QString CBaseProtocol::disconnectReasonText(char reason) const
{
    // Reasons this layer does not know, the upper protocol's among them, fall to the default text
    // unless a subclass overrides this.
    switch (reason) {
    case ReasonStop:
        return QStringLiteral("Остановка");
    case ReasonHashMismatch:
        return QStringLiteral("Ошибка проверки хешей");
    case ReasonSilence:
        return QStringLiteral("Собеседник слишком долго молчал");
    default:
        return QStringLiteral("Неизвестно");
    }
}

void CBaseProtocol::inputArrived()
{
    // An arrival during a running tick is left to that tick's loop.
    if (!m_running || m_ticking)
        return;
    // Restarting the timer puts the next timed tick a full interval after this one.
    m_tickTimer->start();
    tick();
}

void CBaseProtocol::tick()
{
    if (!m_running || m_ticking)
        return;
    // m_ticking drops back to false on every return below.
    const QScopedValueRollback<bool> ticking(m_ticking, true);
    if (m_stopFlag) {
        finish(true);
        return;
    }
    CStageTimes::Scope busy(CStageTimes::Busy);
    m_dumpDataRead = false;
    // Read once before the loop: frames already received are still read, and only a tick that runs
    // out of complete frames on a closed channel ends the protocol without disconnecting.
    const bool connected = channel()->isConnected();
    while (!m_stopFlag) {
        const FrameResult frame = readFrame();
        // The stop flag is set; the next tick finishes.
        if (frame == FrameRefused)
            return;
        if (frame == FrameIncomplete) {
            if (!connected) {
                finish(false);
                return;
            }
            // One null call per tick that ends on an incomplete frame lets the upper protocol
            // send.
            processPacket(nullptr);
            break;
        }
    }
    if (!m_stopFlag)
        afterFrames();
}

CBaseProtocol::FrameResult CBaseProtocol::readFrame()
{
    QByteArray body;
    const CLinkFrameReader::Result read = m_frames.read(*channel(), &body);
    // The reader's wait state is passed on after each read attempt.
    setWaitingTurn(m_frames.waitingTurn());
    if (read == CLinkFrameReader::NeedMore) {
        // The wait for room is this side's: the peer is not silent meanwhile.
        if (m_frames.waitingForRoom())
            m_silenceTimer.start();
        return FrameIncomplete;
    }
    if (read == CLinkFrameReader::BadLength) {
        refuse(QStringLiteral("Недопустимая длина кадра %1 (допустимо от %2 до %3). Остановка.")
                   .arg(m_frames.badLength())
                   .arg(CLinkFrameReader::MinBodySize)
                   .arg(m_frames.maxBodySize()));
        return FrameRefused;
    }
    if (dumpData())
        dump(QStringLiteral("Чтение: %1"), body.left(DumpBytes));
    if (m_speedMeasure) {
        // The received bytes count at the level of the message being received.
        const CLogLevelScope scope(receivingLevel());
        m_speedMeasure->addReceived(body.size() + LengthSize);
    }
    CPacket* packet = nullptr;
    quint16 type = 0;
    const CPacketCache::Result decoded = m_packets.decode(body, &packet, &type);
    if (decoded == CPacketCache::UnknownType) {
        refuse(QStringLiteral("Фабрика протоколов не смогла создать пакет для типа %1. Остановка.").arg(type));
        return FrameRefused;
    }
    if (decoded == CPacketCache::Malformed) {
        refuse(QStringLiteral("Пакет типа %1 не разобран: данные повреждены или неполны (%2). Остановка.")
                   .arg(type)
                   .arg(Global::countOf(body.size(), QStringLiteral("байт"), QStringLiteral("байта"), QStringLiteral("байт"))));
        return FrameRefused;
    }
    const bool held = dispatch(packet, type, body);
    // A long packet's fields go with it, so that what it held is free with its share
    // of the budget.
    if (body.size() > CReceiveBudget::ShortFrame)
        m_packets.forget(type);
    // A held frame keeps its share until the next frame's length is in.
    if (!held)
        m_frames.frameHandled();
    // Every frame read, held ones too, restarts the peer's silence limit.
    m_silenceTimer.start();
    return FrameDone;
}

// True when the packet is held for its check.
bool CBaseProtocol::dispatch(CPacket* packet, quint16 type, const QByteArray& body)
{
    // Link packets are neither digested nor followed by a null call.
    if (type < CPacket::FirstUpperType) {
        processBasePacket(packet);
        return false;
    }
    // Digested before the order check, so a refused frame is still covered.
    m_receivedDigest.addData(body);
    const bool awaits = awaitsCheck(*packet);
    // Example: one packet is held and a frame that does not await a check arrives: the connection
    // is refused.
    if (!m_held.isEmpty() && !(awaits && batchHasRoom(m_held.size(), m_heldBytes, body.size()))) {
        refuse(QStringLiteral("Пакет '%1' получен раньше проверки хешей, которая должна была прийти сразу после пакета '%2'. Остановка.")
                   .arg(packetName(type), packetName(m_held.last().type)));
        return false;
    }
    if (awaits) {
        // Timed from the first held packet of the batch; later ones do not restart it.
        if (m_held.isEmpty())
            m_heldTimer.start();
        m_held.append({ body, type });
        m_heldBytes += body.size();
        // The upper protocol may still send while its packet waits.
        processPacket(nullptr);
        return true;
    }
    processPacket(packet);
    processPacket(nullptr);
    return false;
}

// The check after the held packets has matched: they take effect now, in order, until
// one of them ends the connection.
void CBaseProtocol::releaseHeld()
{
    // Taken out first: the held list and its timer are empty while the upper protocol handles the
    // packets.
    const QVector<HeldFrame> held = std::move(m_held);
    dropHeld();
    for (const HeldFrame& frame : held) {
        // A released packet may end the connection; the rest stay unhandled.
        if (m_stopFlag)
            return;
        CPacket* packet = nullptr;
        quint16 type = 0;
        // It decoded when it came; the cache may have let its packet go since.
        if (m_packets.decode(frame.body, &packet, &type) != CPacketCache::Decoded) {
            refuse(QStringLiteral("Пакет '%1' после совпавшей проверки хешей не разобран повторно (%2). Остановка.")
                       .arg(packetName(frame.type))
                       .arg(Global::countOf(frame.body.size(), QStringLiteral("байт"), QStringLiteral("байта"), QStringLiteral("байт"))));
            return;
        }
        processPacket(packet);
        // Long packets are forgotten here too, as in readFrame().
        if (frame.body.size() > CReceiveBudget::ShortFrame)
            m_packets.forget(type);
        if (!m_stopFlag)
            processPacket(nullptr);
    }
}

void CBaseProtocol::dropHeld()
{
    // List, byte count and timer are reset together; an invalid timer means nothing is held.
    m_held = QVector<HeldFrame>();
    m_heldBytes = 0;
    m_heldTimer.invalidate();
}

// A peer that holds back the check after its packet holds the connection no longer
// than it would an answer.
void CBaseProtocol::checkHeldTime()
{
    // Example: an answer timeout of 30 in the settings gives 30000 ms from the first held packet.
    if (!m_heldTimer.isValid() || !m_heldTimer.hasExpired(m_tuning.heldTimeout))
        return;
    refuse(QStringLiteral("Собеседник не прислал проверку хешей после своего пакета '%1' за %2 мс: пакет не принят. Разъединение.")
               .arg(packetName(m_held.last().type))
               .arg(m_tuning.heldTimeout));
    // The stop flag is already set by refuse(); the channel goes at the next tick.
    sendDisconnect(ReasonSilence);
}

void CBaseProtocol::processBasePacket(CPacket* packet)
{
    switch (packet->type()) {
    case CBasePacketDisconnect::Type: {
        const qint8 reason = static_cast<CBasePacketDisconnect*>(packet)->reason;
        log(QStringLiteral("Получен системный пакет разрыва соединения по причине '%1' (%2)")
                .arg(disconnectReasonText(char(reason)))
                .arg(quint8(reason)));
        // Stored unsigned, so a reason reads 0..255 and -1 still means none.
        m_peerReason = quint8(reason);
        m_stopFlag = true;
        break;
    }
    case CBasePacketHashCheck::Type:
        log(QStringLiteral("Получен системный пакет проверки хешей"));
        // Compared against everything upper received since the last matched check.
        if (static_cast<CBasePacketHashCheck*>(packet)->digest != m_receivedDigest.result()) {
            // The line changed what the peer sent: the peer hears why, and nothing more of
            // it is read; the channel goes at the next tick.
            refuse(QStringLiteral("Ошибка сравнения хеш сумм. Канал не надежен. Разъединение."));
            sendDisconnect(ReasonHashMismatch);
            break;
        }
        // The digest restarts only on a match.
        m_receivedDigest.reset();
        onHashMatched();
        releaseHeld();
        break;
    case CBasePacketPing::Type:
        log(QStringLiteral("Получен системный пакет пинга"));
        // A ping counts as the peer speaking.
        m_silenceTimer.start();
        break;
    default:
        break;
    }
}

// The peer broke the protocol: nothing more is read from it, the next tick ends the
// connection.
void CBaseProtocol::refuse(const QString& text)
{
    log(text, 0);
    dropHeld();
    onLinkCorrupted(text);
    // Resetting the reader stops any further frame of the peer being read.
    m_frames.reset();
    m_stopFlag = true;
}

void CBaseProtocol::finish(bool disconnectChannel)
{
    // Later ticks and arrivals return at once.
    m_running = false;
    dropHeld();
    onStop();
    m_tickTimer->stop();
    if (disconnectChannel) {
        // A batch still owing its check gets it before the channel goes.
        if (m_checkDue)
            sendHashCheck();
        channel()->disconnectFromAbonent();
    }
    emit finished();
}

void CBaseProtocol::afterFrames()
{
    // Checked first: a refusal there skips everything below.
    checkHeldTime();
    if (m_stopFlag)
        return;
    // Example: with hashCheckCount 10, the check goes after the 11th upper frame since the last
    // one.
    if (m_checkDue || (m_tuning.hashCheckCount != 0 && m_sentCount > m_tuning.hashCheckCount))
        sendHashCheck();
    if (m_tuning.silentTimeout != 0 && m_silenceTimer.elapsed() > m_tuning.silentTimeout) {
        log(QStringLiteral("Слишком долго нет ответа от собеседника. Разъединение."), 0);
        // Restarted so later ticks do not send the disconnect again while the channel goes down.
        m_silenceTimer.start();
        disconnectFromAbonent(ReasonSilence);
    }
    // Any frame written restarts m_writeTimer, so pings fill only a quiet send side.
    if (m_pingInterval != 0 && m_writeTimer.elapsed() > m_pingInterval) {
        log(QStringLiteral("Отправлен системный пакет пинга"));
        write(CBasePacketPing());
    }
}

void CBaseProtocol::checkSentFrames()
{
    // Nothing sent since the last check: no empty check goes out.
    if (m_sentCount > 0)
        sendHashCheck();
}

void CBaseProtocol::sendHashCheck()
{
    log(QStringLiteral("Отправляем системный пакет проверки хешей"));
    CBasePacketHashCheck check;
    check.digest = m_sentDigest.result();
    // Cleared before write(), so that write() does not send another check ahead of this one.
    m_checkDue = false;
    m_batchCount = 0;
    m_batchBytes = 0;
    write(check);
    // Reset after the write; the check frame itself is not an upper frame and never entered the
    // digest.
    m_sentDigest.reset();
    m_sentCount = 0;
}

void CBaseProtocol::dump(const QString& what, const QByteArray& body) const
{
    // The body goes to the log as hex text.
    Global::debug(QStringLiteral("CBaseProtocol"), what.arg(QString::fromLatin1(body.toHex())), 0, Global::NoEcho);
}
