/*
 * Keeps one client's outgoing frames under one mutex, so the engine's appending threads and the
 * writing connection thread never see a half-changed list. append filters frames by level and
 * enforces the caps. takeAll hands the whole list to the writer and counts it in flight until
 * written(). accept and reset switch between the waiting caps and the accepted ones.
 */
#include "ctransportipcsendqueue.h"

#include "ctransportipcpackets.h"
#include "globallevels.h"

CTransportIpcSendQueue::AppendResult CTransportIpcSendQueue::append(qint32 type, const QByteArray& frame, int level)
{
    QMutexLocker lock(&m_mutex);
    if (m_closed)
        return NotAccepted;
    if (!mayRead(level))
        return Withheld;
    m_frames.append({ type, frame, level });
    m_bytes += frame.size();
    // Past the cap, progress and speed frames go first. Example: an accepted queue holds 4096
    // frames and a 4097th arrives. If one of them is a progress frame, it goes and DroppedProgress
    // is returned; with none, the queue is still over and closes.
    if (!overCap())
        return Queued;
    const bool dropped = dropProgress();
    if (!overCap())
        return dropped ? DroppedProgress : Queued;
    // m_closed stays set until reset(), so later appends return NotAccepted.
    m_closed = true;
    m_frames.clear();
    m_bytes = 0;
    return Closed;
}

void CTransportIpcSendQueue::setReaderLevels(int levels)
{
    QMutexLocker lock(&m_mutex);
    m_readerLevels = levels;
    // Frames queued while m_readerLevels was still negative passed mayRead unchecked. Those the
    // account may not write are removed now, and their bytes taken off the count.
    for (auto it = m_frames.begin(); it != m_frames.end();) {
        if (mayRead(it->level)) {
            ++it;
            continue;
        }
        m_bytes -= it->bytes.size();
        it = m_frames.erase(it);
    }
}

bool CTransportIpcSendQueue::mayRead(int level) const
{
    return level == AnyLevel || m_readerLevels < 0 || Global::hasLevel(m_readerLevels, level);
}

QList<QByteArray> CTransportIpcSendQueue::takeAll()
{
    QMutexLocker lock(&m_mutex);
    QList<QByteArray> frames;
    frames.reserve(m_frames.size());
    for (const Frame& frame : qAsConst(m_frames))
        frames.append(frame.bytes);
    // The count is added to rather than set, so frames taken twice before written() all still
    // count in pending().
    m_inFlight += m_frames.size();
    m_frames.clear();
    m_bytes = 0;
    return frames;
}

void CTransportIpcSendQueue::written()
{
    QMutexLocker lock(&m_mutex);
    m_inFlight = 0;
}

int CTransportIpcSendQueue::pending() const
{
    QMutexLocker lock(&m_mutex);
    return m_frames.size() + m_inFlight;
}

void CTransportIpcSendQueue::accept()
{
    QMutexLocker lock(&m_mutex);
    m_accepted = true;
}

bool CTransportIpcSendQueue::isAccepted() const
{
    QMutexLocker lock(&m_mutex);
    return m_accepted;
}

void CTransportIpcSendQueue::reset()
{
    QMutexLocker lock(&m_mutex);
    m_accepted = false;
    m_closed = false;
    m_frames.clear();
    m_bytes = 0;
    m_inFlight = 0;
}

bool CTransportIpcSendQueue::isClosed() const
{
    QMutexLocker lock(&m_mutex);
    return m_closed;
}

int CTransportIpcSendQueue::frameCap() const
{
    QMutexLocker lock(&m_mutex);
    return m_accepted ? MaxFrames : MaxWaitingFrames;
}

int CTransportIpcSendQueue::byteCap() const
{
    QMutexLocker lock(&m_mutex);
    return m_accepted ? MaxBytes : MaxWaitingBytes;
}

bool CTransportIpcSendQueue::overCap() const
{
    if (m_accepted)
        return m_frames.size() > MaxFrames || m_bytes > MaxBytes;
    return m_frames.size() > MaxWaitingFrames || m_bytes > MaxWaitingBytes;
}

// Progress and speed are superseded by the next ones, so they are what a slow client
// can lose.
bool CTransportIpcSendQueue::dropProgress()
{
    const int before = m_frames.size();
    for (auto it = m_frames.begin(); it != m_frames.end();) {
        if (it->type == TransportIpc::MessageProgressType || it->type == TransportIpc::SpeedType) {
            m_bytes -= it->bytes.size();
            it = m_frames.erase(it);
        } else {
            ++it;
        }
    }
    return m_frames.size() != before;
}
