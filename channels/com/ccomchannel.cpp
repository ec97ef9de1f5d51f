#include "ccomchannel.h"

#include "_cfunctiondebug.h"
#include "cabstractchannelsstate.h"
#include "channeltype.h"
#include "csettings.h"
#include "cserialline.h"
#include "globaldebug.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QStringList>
#include <QThread>

#include <algorithm>

namespace {

const int MaxQueuedPackets = 110;
const int ConfirmImmediatelyAbove = 60;
const int PacketOverhead = 10;
// Room for the fields of the transport's largest packet besides the block it carries.
const int LargestWriteReserve = 1024;
const int PauseStep = 10;   // ms
const int LineWait = 10;    // ms a step waits for the line
const int GuardTime = 1000; // ms of silence before "+++"
// Received bytes the protocol has not read yet: past this, new Data packets are neither
// kept nor confirmed, and the peer sends them again once the protocol has caught up.
const int MaxHeldInput = 256 * 1024;
// What the data checks of candidate frames may cost per byte received, and how much
// of that may be saved up: junk shaped like headers costs bounded work.
const qint64 CheckCreditPerByte = 16;
const qint64 MaxCheckCredit = 4 * (CComPacket::MaxDataSize + 11);
const int NoiseReportInterval = 60000; // ms

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

QString crcText(const CComPacket& packet)
{
    return hex(packet.frame.right(4));
}

QString numbersText(const QList<quint8>& numbers)
{
    QStringList parts;
    for (quint8 number : numbers)
        parts.append(QString::number(number));
    return parts.join(QStringLiteral(", "));
}

} // namespace

std::atomic<int> CComChannel::s_blockSize { 1024 };

CComChannel::Tunables CComChannel::readTunables(const QString& prefix)
{
    CSettings settings;
    const QString key = QStringLiteral("Details/") + prefix;
    Tunables tunables {};
    tunables.maxBytesToWrite = settings.intValue(key + QStringLiteral("MaxBytesToWrite"), 1024, 32, 32768);
    tunables.maxBytesInQueue = settings.intValue(key + QStringLiteral("MaxBytesInQueue"), 10240, 128, 1048576);
    tunables.resendInterval = settings.intValue(key + QStringLiteral("ResendInterval"), 2000, 100, 60000);
    tunables.confirmationInterval = settings.intValue(key + QStringLiteral("ConfirmationInterval"), 500, 50, 30000);
    tunables.drainTimeout = settings.intValue(key + QStringLiteral("DrainTimeout"), 10000, 0, 60000);
    return tunables;
}

const CComChannel::Tunables& CComChannel::modemTunables()
{
    static const Tunables tunables = readTunables(QStringLiteral("linkSerial"));
    return tunables;
}

CComChannel::CComChannel(CSerialLine* line, CAbstractChannelsState* channelsState, int channelStateId)
    : CComChannel(ModemChannelType, modemTunables(), QStringLiteral("CComChannel"), line, channelsState, channelStateId)
{
}

CComChannel::CComChannel(int channelType, const Tunables& tunables, const QString& source, CSerialLine* line,
                         CAbstractChannelsState* channelsState, int channelStateId)
    : CChannel(channelType)
    , m_tunables(tunables)
    , m_source(source)
    , m_line(line)
    , m_channelsState(channelsState)
    , m_channelStateId(channelStateId)
{
    m_receiveBuffer.reserve(20 * blockSize());
    m_confirmationTimer.start();
}

CComChannel::~CComChannel() = default;

void CComChannel::setBlockSize(int blockSize)
{
    s_blockSize.store(blockSize);
}

int CComChannel::blockSize() const
{
    return s_blockSize.load();
}

bool CComChannel::numberLessThan(quint8 a, quint8 b)
{
    if (a < b)
        return b - a <= ReceiverWindow;
    if (a > b)
        return b + 256 - a <= ReceiverWindow + 1;
    return false;
}

int CComChannel::packetDataLimit() const
{
    return std::max(1, std::min(blockSize(), m_tunables.maxBytesToWrite) - PacketOverhead);
}

int CComChannel::writeOffer() const
{
    // Packets so small that a block and the transport's header would fill most of the
    // window (a few dozen bytes of data each) get less than a block per write.
    return std::min(blockSize(), ReceiverWindow / 2 * packetDataLimit() - LargestWriteReserve);
}

int CComChannel::packetsOfLargestWrite() const
{
    const int limit = packetDataLimit();
    return (writeOffer() + LargestWriteReserve + limit - 1) / limit;
}

void CComChannel::write(const QByteArray& data)
{
    const int limit = packetDataLimit();
    int at = 0;
    // A packet not yet on the line takes more bytes first: a write of one block plus
    // the transport's header would otherwise leave a short packet, and its frame costs,
    // behind every block.
    if (!m_sendQueue.isEmpty() && m_sendQueue.last().sentAt == 0 && m_sendQueue.last().data.size() < limit) {
        CComPacket& last = m_sendQueue.last();
        const QByteArray part = data.left(limit - last.data.size());
        last.data.append(part);
        last.makePacket();
        m_queuedBytes += part.size();
        at = part.size();
    }
    for (; at < data.size(); at += limit) {
        CComPacket packet;
        packet.type = CComPacket::Data;
        packet.number = m_nextNumber++;
        packet.data = data.mid(at, limit);
        packet.makePacket();
        m_queuedBytes += packet.data.size();
        m_sendQueue.append(packet);
    }
}

int CComChannel::freeWriteSpace() const
{
    if (m_sendQueue.size() > MaxQueuedPackets || m_queuedBytes > m_tunables.maxBytesInQueue)
        return 0;
    // Every number the next write takes must stay inside the receiver's window, which
    // begins no later than the oldest packet still unconfirmed; a packet beyond it would
    // be dropped but confirmed, and its data lost for the connection.
    if (!m_sendQueue.isEmpty()) {
        const int lag = quint8(m_nextNumber - m_sendQueue.first().number);
        if (lag + packetsOfLargestWrite() > ReceiverWindow)
            return 0;
    }
    return writeOffer();
}

bool CComChannel::isConnected() const
{
    return m_isOpen && m_line->pinoutSignals().testFlag(QSerialPort::DataCarrierDetectSignal);
}

QByteArray CComChannel::read(int maxBytes)
{
    // What was received already answers the read: a wait for more would only delay it,
    // and every frame takes several reads.
    step(maxBytes > 0 && m_receivedData.size() >= maxBytes ? 0 : LineWait);
    const QByteArray result = m_receivedData.left(std::max(0, maxBytes));
    m_receivedData.remove(0, result.size());
    return result;
}

void CComChannel::step(int wait)
{
    m_line->waitForBytesWritten(wait);
    m_line->waitForReadyRead(wait);
    const QByteArray bytes = m_line->readAll();
    if (!bytes.isEmpty()) {
        m_receiveBuffer.append(bytes);
        logData(QStringLiteral("Чтение: %1"), bytes);
        m_scan.checkCredit = qMin(m_scan.checkCredit + CheckCreditPerByte * bytes.size(), MaxCheckCredit);
        CComPacket packet;
        while (packet.parse(m_receiveBuffer, &m_scan))
            computePacket(packet);
        reportNoise();
    }
    sendPackets();
}

// Noise costs one line when it begins and one a minute while it goes on.
void CComChannel::reportNoise()
{
    if (m_scan.droppedBytes == 0 || (m_noiseReport.isValid() && !m_noiseReport.hasExpired(NoiseReportInterval)))
        return;
    Global::debug(m_source, QStringLiteral("Отброшено %1 байт, не составивших кадра (из них кадров с поврежденными данными: %2)")
                      .arg(m_scan.droppedBytes).arg(m_scan.corruptedFrames), Global::LinkSerialPacketsCategory);
    m_scan.droppedBytes = 0;
    m_scan.corruptedFrames = 0;
    m_noiseReport.start();
}

void CComChannel::computePacket(const CComPacket& packet)
{
    if (packet.type == CComPacket::Data)
        computeData(packet);
    else if (packet.type == CComPacket::Confirmation)
        computeConfirmation(packet);
}

void CComChannel::computeData(const CComPacket& packet)
{
    const quint8 number = packet.number;
    const bool isNew = number == m_expectedNumber || numberLessThan(m_expectedNumber, number);
    if (isNew && m_receivedData.size() >= MaxHeldInput)
        return;
    Global::debug(m_source, QStringLiteral("Прочитан пакет с данными - номер %1, размер %2, crc %3")
                      .arg(number).arg(packet.data.size()).arg(crcText(packet)), Global::LinkSerialPacketsCategory);
    if (number == m_expectedNumber) {
        deliver(packet);
        drainReorderList();
    } else if (numberLessThan(m_expectedNumber, number)) {
        const bool held = std::any_of(m_reorderList.cbegin(), m_reorderList.cend(),
                                      [number](const CComPacket& p) { return p.number == number; });
        if (!held) {
            // Sorted relative to the expected number, which every held number is after.
            const quint8 base = m_expectedNumber;
            auto at = std::upper_bound(m_reorderList.begin(), m_reorderList.end(), packet,
                                       [base](const CComPacket& a, const CComPacket& b) {
                                           return quint8(a.number - base) < quint8(b.number - base);
                                       });
            m_reorderList.insert(at, packet);
        }
        drainReorderList();
    }
    m_numbersToConfirm.insert(number);
}

void CComChannel::deliver(const CComPacket& packet)
{
    m_receivedData.append(packet.data);
    m_channelsState->addChannelInSpeed(m_channelStateId, packet.data.size());
    ++m_expectedNumber;
}

void CComChannel::drainReorderList()
{
    while (!m_reorderList.isEmpty() && m_reorderList.first().number == m_expectedNumber)
        deliver(m_reorderList.takeFirst());
}

void CComChannel::computeConfirmation(const CComPacket& packet)
{
    QList<quint8> numbers;
    for (char number : packet.data)
        numbers.append(quint8(number));
    if (CSettings().debugSerialPackets())
        Global::debug(m_source, QStringLiteral("Прочитан пакет с подтверждениями - номера %1").arg(numbersText(numbers)));
    QSet<quint8> confirmed(numbers.cbegin(), numbers.cend());
    for (auto it = m_sendQueue.begin(); it != m_sendQueue.end();) {
        if (!confirmed.contains(it->number)) {
            ++it;
            continue;
        }
        m_channelsState->addChannelOutSpeed(m_channelStateId, it->data.size());
        m_queuedBytes -= it->data.size();
        it = m_sendQueue.erase(it);
    }
}

void CComChannel::sendPackets()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (CComPacket& packet : m_sendQueue) {
        if (packet.sentAt != 0 && now - packet.sentAt <= m_tunables.resendInterval)
            continue;
        if (!writePacket(packet))
            break;
    }
    if (m_numbersToConfirm.isEmpty())
        return;
    if (m_confirmationTimer.elapsed() > m_tunables.confirmationInterval
        || m_numbersToConfirm.size() > ConfirmImmediatelyAbove)
        writeConfirmation();
}

bool CComChannel::writePacket(CComPacket& packet)
{
    const bool resend = packet.sentAt != 0;
    const qint64 waiting = m_line->bytesToWrite();
    if (waiting > 0 && packet.frame.size() > m_tunables.maxBytesToWrite - waiting) {
        m_line->waitForBytesWritten(resend ? 100 : 50);
        return false;
    }
    m_line->write(packet.frame);
    // The time of this write, not of the walk's start: a long walk would otherwise
    // make its last packets due again before a confirmation could come back.
    packet.sentAt = QDateTime::currentMSecsSinceEpoch();
    m_line->waitForBytesWritten(10);
    if (resend) {
        Global::debug(m_source, QStringLiteral("Запись пакета с данными (повтор) - номер %1, размер %2.")
                          .arg(packet.number).arg(packet.data.size()), Global::LinkSerialPacketsCategory);
    } else {
        Global::debug(m_source, QStringLiteral("Запись пакета с данными - номер %1, размер %2, crc %3")
                          .arg(packet.number).arg(packet.data.size()).arg(crcText(packet)),
                      Global::LinkSerialPacketsCategory);
    }
    logData(QStringLiteral("Запись: %1"), packet.frame);
    return true;
}

void CComChannel::writeConfirmation()
{
    QList<quint8> numbers = m_numbersToConfirm.values();
    std::sort(numbers.begin(), numbers.end());
    CComPacket confirmation;
    confirmation.type = CComPacket::Confirmation;
    for (quint8 number : numbers)
        confirmation.data.append(char(number));
    confirmation.makePacket();
    m_line->write(confirmation.frame);
    m_line->flush();
    m_line->waitForBytesWritten(10);
    if (CSettings().debugSerialPackets())
        Global::debug(m_source, QStringLiteral("Запись пакета с подтверждением - номера %1").arg(numbersText(numbers)));
    logData(QStringLiteral("Запись: %1"), confirmation.frame);
    m_numbersToConfirm.clear();
    m_confirmationTimer.restart();
}

void CComChannel::logData(const QString& text, const QByteArray& bytes) const
{
    if (CSettings().debugSerialData())
        Global::debug(m_source, text.arg(hex(bytes)));
}

void CComChannel::discardInput()
{
    m_line->waitForReadyRead(10);
    m_line->readAll();
}

void CComChannel::pause(int msecs) const
{
    pauseUnlessStopped(msecs, m_stop);
}

void CComChannel::pauseUnlessStopped(int msecs, const std::atomic_bool* stop)
{
    // Short steps up to a deadline, not a count of steps: on a loaded machine each
    // sleep runs long, and a count would stretch a pause of seconds by a good part.
    const QDeadlineTimer deadline(msecs, Qt::PreciseTimer);
    while (!deadline.hasExpired() && !(stop && stop->load()))
        QThread::msleep(ulong(qBound<qint64>(1, deadline.remainingTime(), PauseStep)));
}

// The peer confirms within its confirmation interval and we resend after ours, so a
// peer that confirms nothing for longer than both is gone.
void CComChannel::drainQueue()
{
    const int silenceLimit = 2 * m_tunables.resendInterval + m_tunables.confirmationInterval;
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer sinceConfirmed;
    sinceConfirmed.start();
    int queued = m_sendQueue.size();
    while (!m_sendQueue.isEmpty() && isConnected() && !stopRequested() && !clock.hasExpired(m_tunables.drainTimeout)
           && !sinceConfirmed.hasExpired(silenceLimit)) {
        step(LineWait);
        if (m_sendQueue.size() < queued)
            sinceConfirmed.restart();
        queued = m_sendQueue.size();
    }
    if (!m_numbersToConfirm.isEmpty() && isConnected())
        writeConfirmation();
}

void CComChannel::disconnectFromAbonent()
{
    ORMIX_TRACE;
    static const int resetTimeout = CSettings().intValue(QStringLiteral("Details/linkSerialResetTimeout"), 2000, 1100, 60000);
    drainQueue();
    pause(GuardTime);
    if (stopRequested())
        return;
    discardInput();
    Global::debug(QStringLiteral("CComThread"), QStringLiteral("Запись команды: +++, ATH"),
                  Global::LinkSerialAtCommandsCategory);
    writeAndWait(QByteArrayLiteral("+++"), 500);
    QElapsedTimer timer;
    timer.start();
    if (waitForOk(timer, resetTimeout)) {
        writeAndWait(QByteArrayLiteral("ATH\r\n"), 500);
        if (waitForOk(timer, resetTimeout)) {
            m_isOpen = false;
            return;
        }
    }
    if (stopRequested())
        return;
    Global::debug(m_source, QStringLiteral("Не удалось разорвать соединение вовремя"),
                  Global::LinkSerialAtCommandsCategory);
    writeAndWait(QByteArrayLiteral("ATH\r\n"), 500);
    m_line->waitForReadyRead(50);
    m_line->readAll();
}

bool CComChannel::waitForOk(QElapsedTimer& timer, int timeout)
{
    while (timer.elapsed() < timeout && !stopRequested()) {
        m_line->waitForReadyRead(10);
        while (m_line->canReadLine()) {
            const QByteArray reply = m_line->readLine().toUpper().replace('\r', "").replace('\n', "");
            if (reply == "OK")
                return true;
        }
        m_line->waitForBytesWritten(1);
        QThread::msleep(10);
    }
    return false;
}

void CComChannel::writeAndWait(const QByteArray& bytes, int msecs)
{
    m_line->write(bytes);
    m_line->waitForBytesWritten(msecs);
}
