/*
 * Runs the simulated cable. start opens both line devices and launches a worker thread. Each pass
 * of its loop polls both descriptors for up to 1 ms and reads what each side wrote. While
 * connected, those bytes go through the optional frame filter and the impairments into that
 * direction's queue. The pass then releases queued bytes to the opposite device, paced by a credit
 * that grows with elapsed time at the bit rate, and mirrors each side's DTR onto the other's DSR
 * and DCD. Knobs are atomics read on every pass, and the filter is swapped under a mutex.
 */
#include "cnullmodem.h"

#include "ccompacket.h"

#include <QDir>
#include <QElapsedTimer>

#include <cmath>
#include <poll.h>

CNullModem::CNullModem(const QString& folder, quint32 seed)
    : m_random(seed * 0x9E3779B97F4A7C15ull + 1)
{
    const QDir dir(folder);
    m_devices[A] = new CSimLineDevice(dir.filePath(QStringLiteral("a")));
    m_devices[B] = new CSimLineDevice(dir.filePath(QStringLiteral("b")));
}

CNullModem::~CNullModem()
{
    // The loop checks m_stop once per pass, so the join waits at most one poll plus one pass. The
    // devices are deleted only after the join because the thread uses them.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    delete m_devices[A];
    delete m_devices[B];
}

bool CNullModem::start()
{
    // If either open fails no thread starts, and the destructor skips the join because m_thread is
    // not joinable.
    if (!m_devices[A]->open() || !m_devices[B]->open())
        return false;
    m_thread = std::thread([this] { run(); });
    return true;
}

QString CNullModem::lineName(Side side) const
{
    return m_devices[side]->lineName();
}

void CNullModem::setConnected(bool connected)
{
    m_connected = connected;
}

void CNullModem::setBitErrorRate(double rate)
{
    m_bitErrorRate = rate;
}

void CNullModem::setDropRate(double rate)
{
    m_dropRate = rate;
}

void CNullModem::setInsertRate(double rate)
{
    m_insertRate = rate;
}

void CNullModem::setBitRate(int bitRate)
{
    m_bitRate = bitRate;
}

void CNullModem::setFrameFilter(const FrameFilter& filter)
{
    QMutexLocker lock(&m_filterMutex);
    m_filter = filter;
}

void CNullModem::run()
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed() / 1000;
    while (!m_stop) {
        pollfd fds[2] = { { m_devices[A]->descriptor(), POLLIN, 0 }, { m_devices[B]->descriptor(), POLLIN, 0 } };
        ::poll(fds, 2, 1);
        for (Side side : { A, B }) {
            const QByteArray bytes = m_devices[side]->readAvailable();
            // Counted even while the cable is cut, so bytesWritten shows what a side sent although
            // nothing arrives.
            m_written[side] += bytes.size();
            if (m_connected)
                take(side, bytes);
        }
        // Microseconds since the previous pass feed carry's credit.
        const qint64 now = clock.nsecsElapsed() / 1000;
        carry(A, now - last);
        carry(B, now - last);
        last = now;
        updateSignals();
    }
}

void CNullModem::take(Side from, const QByteArray& bytes)
{
    Direction& direction = m_directions[from];
    // The lock is held while the filter runs, so setFrameFilter cannot replace it in the middle of
    // a call.
    QMutexLocker lock(&m_filterMutex);
    if (!m_filter) {
        direction.queue.append(impaired(direction, bytes));
        return;
    }
    // Bytes gather here and only complete frames yielded by the parser reach the filter; a partial
    // frame waits for the rest of its bytes.
    direction.frames.append(bytes);
    CComPacket packet;
    while (packet.parse(direction.frames)) {
        for (const QByteArray& frame : m_filter(from, packet.frame))
            direction.queue.append(impaired(direction, frame));
    }
}

QByteArray CNullModem::impaired(Direction& direction, const QByteArray& bytes)
{
    // The atomics are read once, so one call applies one consistent set of rates.
    const double bitErrorRate = m_bitErrorRate;
    const double dropRate = m_dropRate;
    const double insertRate = m_insertRate;
    if (bitErrorRate <= 0 && dropRate <= 0 && insertRate <= 0)
        return bytes;
    QByteArray result;
    result.reserve(bytes.size() + 16);
    for (char byte : bytes) {
        if (chance(dropRate))
            continue;
        if (bitErrorRate > 0) {
            // -1 means no gap has been drawn yet. The count carries over between calls, so error
            // spacing continues across chunks.
            if (direction.bitsToError < 0)
                direction.bitsToError = bitsToNextError(bitErrorRate);
            // Example: with bitsToError 3, bit 3 flips (xor 0x08); a next draw of 10 makes it 14,
            // which leaves the loop, and subtracting 8 puts the next flip at bit 6 of the
            // following byte.
            while (direction.bitsToError < 8) {
                byte = char(byte ^ (1 << direction.bitsToError));
                direction.bitsToError += 1 + bitsToNextError(bitErrorRate);
            }
            direction.bitsToError -= 8;
        }
        result.append(byte);
        // The inserted byte follows the kept byte and gets no impairment of its own.
        if (chance(insertRate))
            result.append(char(nextRandom()));
    }
    return result;
}

quint64 CNullModem::nextRandom()
{
    // xorshift64*: fast, and the same sequence for the same seed.
    m_random ^= m_random >> 12;
    m_random ^= m_random << 25;
    m_random ^= m_random >> 27;
    return m_random * 0x2545F4914F6CDD1Dull;
}

double CNullModem::uniform()
{
    // The +1 keeps the result above zero, so the log in bitsToNextError stays finite.
    return double((nextRandom() >> 11) + 1) / 9007199254740993.0; // (0, 1]
}

bool CNullModem::chance(double rate)
{
    return rate > 0 && uniform() <= rate;
}

qint64 CNullModem::bitsToNextError(double rate)
{
    // Error-free bits before the next flipped one: geometric, drawn at once.
    return qint64(std::floor(std::log(uniform()) / std::log1p(-rate)));
}

void CNullModem::carry(Side from, qint64 elapsedUs)
{
    Direction& direction = m_directions[from];
    // Cutting the cable discards whatever was still in flight.
    if (!m_connected)
        direction.queue.clear();
    const int bitRate = m_bitRate;
    qint64 allowed = direction.queue.size();
    if (bitRate > 0) {
        // Ten bits a byte: at 9600 bit/s, 1000 µs adds 0.96 bytes of credit. The 4096 cap stops a
        // long stall from releasing a huge burst.
        direction.credit = std::min(direction.credit + elapsedUs * (bitRate / 10.0) / 1e6, 4096.0);
        allowed = std::min<qint64>(allowed, qint64(direction.credit));
    }
    if (allowed > 0) {
        // The device may accept fewer bytes than offered; only those accepted leave the queue and
        // are charged against credit.
        const qint64 put = m_devices[1 - from]->write(direction.queue.left(int(allowed)));
        direction.queue.remove(0, int(put));
        direction.credit -= put;
    }
    if (bitRate > 0 && direction.queue.isEmpty())
        direction.credit = std::min(direction.credit, 1.0);
    m_devices[from]->lineSignals().setOutputQueued(direction.queue.size());
}

void CNullModem::updateSignals()
{
    for (Side side : { A, B }) {
        // A cut cable drops DSR and DCD on both sides, whatever either DTR says.
        const bool peerReady = m_connected && m_devices[1 - side]->lineSignals().dataTerminalReady();
        CSimLineSignals& lineSignals = m_devices[side]->lineSignals();
        lineSignals.setInput(QSerialPort::DataSetReadySignal, peerReady);
        lineSignals.setInput(QSerialPort::DataCarrierDetectSignal, peerReady);
    }
}
