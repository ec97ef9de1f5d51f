// libFuzzer harness of the serial frame parser and the receiving side of the packet
// link. A sender cuts a stream into numbered Data frames, as the link does; the input
// decides what the line makes of them: frames passed, lost, repeated or taken out of
// order (within the sender's window), single bits flipped, frames cut short, noise,
// stray confirmations, and when the receiver reads. What the receiver delivers must at
// every read be a prefix of the stream, and once every frame has been sent again intact
// it must be the whole stream. Noise comes from a generator the input seeds, so the
// fuzzer cannot forge a frame's checks; a violation traps.
#include "cabstractchannelsstate.h"
#include "ccomchannel.h"
#include "ccompacket.h"
#include "cmemoryserialline.h"
#include "fuzztree.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

class _CNoChannelsState : public CAbstractChannelsState
{
public:
    int addChannel(int, const QString&, const QString&) override { return 1; }
    void removeChannel(int) override {}
    void setChannelState(int, const QString&) override {}
    void addChannelInSpeed(int, int) override {}
    void addChannelOutSpeed(int, int) override {}
};

class _CRandom
{
public:
    explicit _CRandom(quint64 seed)
        : m_state(seed * 0x9E3779B97F4A7C15ull + 1)
    {
    }

    quint32 next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return quint32(m_state >> 11);
    }

    QByteArray bytes(int count)
    {
        QByteArray result(count, '\0');
        for (char& byte : result)
            byte = char(next());
        return result;
    }

private:
    quint64 m_state;
};

// The frames of one stream, and the receiver reading them.
class _CScenario
{
public:
    _CScenario(quint64 seed, int frameData, int size)
        : m_random(seed)
        , m_stream(m_random.bytes(size))
        , m_frameData(frameData)
        , m_receiver(&m_line, &m_state, 1)
    {
        for (int at = 0; at < m_stream.size(); at += m_frameData) {
            CComPacket packet;
            packet.type = CComPacket::Data;
            packet.number = quint8(m_frames.size() + 1);
            packet.data = m_stream.mid(at, m_frameData);
            packet.makePacket();
            m_frames.append(packet.frame);
        }
    }

    void step(quint8 op, quint8 argument)
    {
        switch (op % 8) {
        case 0:
        case 1:
            return put(frameNear(argument));
        case 2:
            return put(flipped(frameNear(argument % 8 + 8)));
        case 3:
            return put(cut(frameNear(argument % 8 + 8)));
        case 4:
            return put(m_random.bytes(argument % 64 + 1));
        case 5:
            return put(confirmation(argument % 16));
        default:
            return receive();
        }
    }

    // The sender's resends, every frame from the first one missing, intact, until the
    // whole stream is through or the rounds run out (a frame header cut short may
    // hold back up to one largest frame's worth of bytes).
    void finish()
    {
        receive();
        const int rounds = m_frames.size() / 50 + 64;
        for (int round = 0; round < rounds && m_delivered.size() < m_stream.size(); ++round) {
            const int first = expectedFrame();
            const int end = std::min<int>(m_frames.size(), first + 100);
            for (int index = first; index < end; ++index)
                put(m_frames.at(index));
            receive();
        }
        check(m_delivered == m_stream);
    }

private:
    // The frame the receiver awaits next, by the bytes it has delivered.
    int expectedFrame() const { return m_delivered.size() / m_frameData; }

    // A frame of the sender's window: at most 8 behind the awaited one (a resend whose
    // confirmation was lost) and at most 23 ahead.
    QByteArray frameNear(quint8 argument) const
    {
        if (m_frames.isEmpty())
            return QByteArray();
        const int index = expectedFrame() + argument % 32 - 8;
        return m_frames.at(std::clamp(index, 0, int(m_frames.size()) - 1));
    }

    QByteArray flipped(QByteArray frame)
    {
        if (frame.isEmpty())
            return frame;
        const int bit = int(m_random.next() % quint32(frame.size() * 8));
        frame[bit / 8] = char(frame.at(bit / 8) ^ (1 << (bit % 8)));
        return frame;
    }

    QByteArray cut(const QByteArray& frame)
    {
        return frame.left(int(m_random.next() % quint32(frame.size() + 1)));
    }

    QByteArray confirmation(int count)
    {
        CComPacket packet;
        packet.type = CComPacket::Confirmation;
        packet.data = m_random.bytes(count);
        packet.makePacket();
        return packet.frame;
    }

    void put(const QByteArray& bytes) { m_line.incoming.append(bytes); }

    void receive()
    {
        m_delivered.append(m_receiver.read(1 << 20));
        check(m_stream.startsWith(m_delivered));
    }

    _CRandom m_random;
    const QByteArray m_stream;
    const int m_frameData;
    QList<QByteArray> m_frames;
    CMemorySerialLine m_line;
    _CNoChannelsState m_state;
    CComChannel m_receiver;
    QByteArray m_delivered;
};

} // namespace

// Input: a seed byte, the data of a frame (1..64 bytes), the stream's size (up to
// 300 frames, so that the numbers wrap), then (operation, argument) pairs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    fuzzTree();
    const int frameData = 1 + data[1] % 64;
    const int frames = (data[2] | data[3] << 8) % 301;
    _CScenario scenario(data[0], frameData, frames * frameData - (frames > 0 ? data[0] % frameData : 0));
    for (size_t at = 4; at + 1 < size; at += 2)
        scenario.step(data[at], data[at + 1]);
    scenario.finish();
    return 0;
}
