/*
 * CFrameFault keeps the armed steps, the per-sender type logs and the queued answers behind one
 * mutex. On the forwarder's thread, CFrameProxy joins each accepted caller to its target as two
 * Ways. pump() cuts each Way's byte stream into frames and passes each through the fault. It
 * writes on whatever survives and writes any queued answers back to the sender. Socket read
 * buffers and the write queue are capped at 1 MiB, and bytesWritten restarts a stalled pump, so a
 * slow end holds data back in the sockets.
 */
#include "cframeproxy.h"

#include <QPointer>
#include <QTcpSocket>
#include <QtEndian>

#include <algorithm>

namespace {

const qint64 MaxUnwritten = 1 << 20;
const qint64 ChunkSize = 256 * 1024;
const int LengthSize = 4;
const int SeenKept = 200;

} // namespace

void CFrameFault::arm(const QString& sender, quint16 type, int nth, Change change)
{
    QMutexLocker lock(&m_mutex);
    m_steps.clear();
    m_seen.clear();
    // A null change adds no step, so arm() with one only clears the steps and counts.
    if (change)
        m_steps.append(Step{ sender, type, nth, nth, std::move(change) });
}

void CFrameFault::add(const QString& sender, quint16 type, int first, int last, Change change)
{
    QMutexLocker lock(&m_mutex);
    if (change)
        m_steps.append(Step{ sender, type, first, last, std::move(change) });
}

void CFrameFault::answer(const QString& sender, quint16 type, int first, int last, const QByteArray& reply)
{
    // The change runs under the mutex pass() holds.
    add(sender, type, first, last, [this, sender, reply](const QByteArray&) {
        // This takes no lock because pass() already holds the mutex while it runs; the empty
        // return drops the frame.
        m_answers[sender] += reply;
        return QByteArray();
    });
}

QByteArray CFrameFault::takeAnswers(const QString& sender)
{
    QMutexLocker lock(&m_mutex);
    return m_answers.take(sender);
}

QByteArray CFrameFault::pass(const QString& sender, const QByteArray& frame)
{
    QMutexLocker lock(&m_mutex);
    // A frame too short to hold a type passes untouched and counts nowhere.
    if (frame.size() < LengthSize + 2)
        return frame;
    const quint16 type = qFromBigEndian<quint16>(frame.constData() + LengthSize);
    QList<quint16>& seen = m_seen[sender];
    if (seen.size() < SeenKept)
        seen << type;
    QByteArray passed = frame;
    for (Step& step : m_steps) {
        if ((!step.sender.isEmpty() && step.sender != sender) || step.type != type)
            continue;
        // Every matching frame advances the count, even outside first..last, so nth means the nth
        // since arming.
        ++step.count;
        if (step.count < step.first || step.count > step.last)
            continue;
        const QByteArray changed = step.change(passed);
        // A drop returns at once, so later steps do not count this frame; a change of another size
        // is ignored.
        if (changed.isEmpty())
            return changed;
        if (changed.size() == passed.size())
            passed = changed;
    }
    return passed;
}

bool CFrameFault::fired() const
{
    QMutexLocker lock(&m_mutex);
    return std::all_of(m_steps.cbegin(), m_steps.cend(), [](const Step& step) { return step.count >= step.last; });
}

QList<quint16> CFrameFault::seen(const QString& sender) const
{
    QMutexLocker lock(&m_mutex);
    return m_seen.value(sender);
}

CFrameFault::Change CFrameFault::flipBit(int offset, int bit)
{
    return [offset, bit](const QByteArray& frame) {
        QByteArray changed = frame;
        if (offset >= 0 && offset < changed.size())
            changed[offset] = char(changed.at(offset) ^ (1 << bit));
        return changed;
    };
}

CFrameFault::Change CFrameFault::flipBodyBit(qint64 bitIndex)
{
    return [bitIndex](const QByteArray& frame) {
        const qint64 bodyBits = qint64(frame.size() - LengthSize) * 8;
        const qint64 index = bitIndex < 0 ? bodyBits + bitIndex : bitIndex;
        if (index < 0 || index >= bodyBits)
            return frame;
        // Bits run from the most significant of each byte: a bitIndex of -1 lands in the last
        // byte's lowest bit.
        return flipBit(int(LengthSize + index / 8), int(7 - index % 8))(frame);
    };
}

CFrameFault::Change CFrameFault::drop()
{
    return [](const QByteArray&) { return QByteArray(); };
}

// One way of a connection: the frames one station sends.
struct CFrameProxy::Way
{
    QPointer<QTcpSocket> from;
    QPointer<QTcpSocket> to;
    QString sender;
    QByteArray buffer; // the start of a frame not yet whole
};

CFrameProxy::CFrameProxy(quint16 targetPort, const QString& caller, const QString& target, CFrameFault* fault)
    : CLocalForwarder(targetPort)
    , m_caller(caller)
    , m_target(target)
    , m_fault(fault)
{
}

CFrameProxy::~CFrameProxy()
{
    shutDown();
}

void CFrameProxy::join(QTcpSocket* caller, QTcpSocket* target)
{
    ++m_active;
    caller->setReadBufferSize(MaxUnwritten);
    target->setReadBufferSize(MaxUnwritten);
    auto forward = std::make_shared<Way>(Way{ caller, target, m_caller, QByteArray() });
    auto backward = std::make_shared<Way>(Way{ target, caller, m_target, QByteArray() });
    auto pumpForward = [this, forward]() {
        // The target is still connecting when join() runs, so the caller's bytes wait in its
        // capped read buffer until connected fires.
        if (forward->from && forward->to && forward->to->state() == QAbstractSocket::ConnectedState)
            pump(*forward);
    };
    auto pumpBackward = [this, backward]() {
        if (backward->from && backward->to)
            pump(*backward);
    };
    connect(caller, &QTcpSocket::readyRead, this, pumpForward);
    connect(target, &QTcpSocket::bytesWritten, this, pumpForward);
    connect(target, &QTcpSocket::connected, this, pumpForward);
    connect(target, &QTcpSocket::readyRead, this, pumpBackward);
    connect(caller, &QTcpSocket::bytesWritten, this, pumpBackward);
    // One end gone: what it left goes on, once.
    auto ended = std::make_shared<bool>(false);
    // closeTogether may call this on each end's disconnect, so the flag keeps the flush and the
    // count change to one.
    closeTogether(caller, target, [this, forward, backward, pumpForward, pumpBackward, ended]() {
        if (*ended)
            return;
        *ended = true;
        pumpForward();
        pumpBackward();
        for (Way* way : { forward.get(), backward.get() }) {
            if (way->to && way->to->state() == QAbstractSocket::ConnectedState && !way->buffer.isEmpty())
                way->to->write(way->buffer);
            way->buffer.clear();
        }
        --m_active;
    });
}

// Whole frames go on, each through the fault; a frame's start waits for its rest.
void CFrameProxy::pump(Way& way)
{
    // Stopping while the destination holds 1 MiB unwritten leaves the rest in the source buffer
    // until bytesWritten calls again.
    while (way.from->bytesAvailable() > 0 && way.to->bytesToWrite() < MaxUnwritten) {
        const QByteArray data = way.from->read(ChunkSize);
        if (data.isEmpty())
            break;
        way.buffer += data;
        int offset = 0;
        while (way.buffer.size() - offset >= LengthSize) {
            const qint64 length = qFromBigEndian<quint32>(way.buffer.constData() + offset);
            // Example: a length of 10 needs 14 bytes from offset; with fewer, the tail waits for
            // the next read.
            if (way.buffer.size() - offset < LengthSize + length)
                break;
            const QByteArray frame = m_fault->pass(way.sender, way.buffer.mid(offset, int(LengthSize + length)));
            if (!frame.isEmpty())
                way.to->write(frame);
            const QByteArray answers = m_fault->takeAnswers(way.sender);
            // Answers go back the way the frame came, as if the other station had sent them.
            if (!answers.isEmpty())
                way.from->write(answers);
            offset += int(LengthSize + length);
        }
        // Consumed frames are cut away once per chunk rather than once per frame.
        way.buffer.remove(0, offset);
    }
}
