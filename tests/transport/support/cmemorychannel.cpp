/*
 * Joins two CMemoryChannel ends through one shared _CMemoryLine: each end appends to the Direction
 * indexed by its own side and reads from the other one. Each method that touches the line takes
 * its mutex, so the two ends can run in two threads. A write is queued as a chunk stamped with the
 * line clock's time plus that direction's delay, and read hands out only chunks whose time has
 * come, up to maxBytes and any per-read limit. Settings about writing go into the end's own
 * Direction; the read limit goes into the other side's.
 */
#include "cmemorychannel.h"

#include <QElapsedTimer>
#include <QMutex>

#include <deque>

namespace {

struct Chunk
{
    qint64 readyAt;
    QByteArray bytes;
};

// What one end writes and the other reads.
struct Direction
{
    std::deque<Chunk> chunks;
    qint64 written = 0;
    // An offset into everything ever written in this direction; -1 when none is pending.
    qint64 corruptAt = -1;
    int delay = 0;
    int readChunk = 0;
    // Only reported by freeWriteSpace(); write never checks it.
    int freeWriteSpace = 1 << 20;
    int disconnects = 0;
};

} // namespace

class _CMemoryLine
{
public:
    _CMemoryLine() { clock.start(); }

    QMutex mutex;
    QElapsedTimer clock;
    bool connected = true;
    Direction directions[2]; // indexed by the writing side
};

std::pair<CMemoryChannel*, CMemoryChannel*> CMemoryChannel::makePair(int channelType)
{
    // Both ends hold the line, so it lives until the last of them is destroyed.
    auto line = std::make_shared<_CMemoryLine>();
    return { new CMemoryChannel(channelType, line, 0), new CMemoryChannel(channelType, line, 1) };
}

CMemoryChannel::CMemoryChannel(int channelType, std::shared_ptr<_CMemoryLine> line, int side)
    : CChannel(channelType)
    , m_line(std::move(line))
    , m_side(side)
{
}

CMemoryChannel::~CMemoryChannel() = default;

void CMemoryChannel::disconnectFromAbonent()
{
    QMutexLocker lock(&m_line->mutex);
    m_line->connected = false;
    ++m_line->directions[m_side].disconnects;
}

bool CMemoryChannel::isConnected() const
{
    QMutexLocker lock(&m_line->mutex);
    return m_line->connected;
}

void CMemoryChannel::write(const QByteArray& data)
{
    QMutexLocker lock(&m_line->mutex);
    // After the cut, writes are dropped, but read does not look at the flag, so chunks already
    // queued can still be taken.
    if (!m_line->connected || data.isEmpty())
        return;
    Direction& out = m_line->directions[m_side];
    QByteArray bytes = data;
    // Worked case: 100 bytes written, corruptAt 105, a 10-byte write covering 100 to 109, so byte
    // 5 of it is flipped; corruptAt then returns to -1, so it hits only once.
    if (out.corruptAt >= out.written && out.corruptAt < out.written + bytes.size()) {
        bytes[int(out.corruptAt - out.written)] = char(~bytes.at(int(out.corruptAt - out.written)));
        out.corruptAt = -1;
    }
    out.written += bytes.size();
    out.chunks.push_back({ m_line->clock.elapsed() + out.delay, bytes });
}

QByteArray CMemoryChannel::read(int maxBytes)
{
    QMutexLocker lock(&m_line->mutex);
    Direction& in = m_line->directions[1 - m_side];
    if (in.readChunk > 0)
        maxBytes = qMin(maxBytes, in.readChunk);
    const qint64 now = m_line->clock.elapsed();
    QByteArray result;
    // Stops at the first chunk not yet due, so a delayed chunk holds back every later one and the
    // order is kept.
    while (maxBytes > 0 && !in.chunks.empty() && in.chunks.front().readyAt <= now) {
        Chunk& front = in.chunks.front();
        const int taken = qMin(front.bytes.size(), maxBytes);
        maxBytes -= taken;
        // A partly taken chunk keeps its rest at the front for the next read.
        if (taken < front.bytes.size()) {
            result.append(front.bytes.constData(), taken);
            front.bytes.remove(0, taken);
            break;
        }
        if (result.isEmpty())
            result = front.bytes; // shared, not copied
        else
            result.append(front.bytes);
        in.chunks.pop_front();
    }
    return result;
}

int CMemoryChannel::freeWriteSpace() const
{
    QMutexLocker lock(&m_line->mutex);
    return m_line->directions[m_side].freeWriteSpace;
}

void CMemoryChannel::corruptWrittenByte(qint64 offset)
{
    QMutexLocker lock(&m_line->mutex);
    m_line->directions[m_side].corruptAt = m_line->directions[m_side].written + offset;
}

void CMemoryChannel::setWriteDelay(int milliseconds)
{
    QMutexLocker lock(&m_line->mutex);
    m_line->directions[m_side].delay = milliseconds;
}

void CMemoryChannel::setReadChunk(int bytes)
{
    QMutexLocker lock(&m_line->mutex);
    // Stored on the direction this end reads, which is the other side's.
    m_line->directions[1 - m_side].readChunk = bytes;
}

void CMemoryChannel::setFreeWriteSpace(int bytes)
{
    QMutexLocker lock(&m_line->mutex);
    m_line->directions[m_side].freeWriteSpace = bytes;
}

qint64 CMemoryChannel::bytesWritten() const
{
    QMutexLocker lock(&m_line->mutex);
    return m_line->directions[m_side].written;
}

int CMemoryChannel::disconnectCount() const
{
    QMutexLocker lock(&m_line->mutex);
    return m_line->directions[m_side].disconnects;
}
