// libFuzzer harness of the reading side of a link between two transport daemons:
// arbitrary bytes, arriving in chunks of a size the input chooses, go through the link
// frame reader and the packet cache with every transport packet until the connection
// would end. The sanitizers report what breaks.
#include "cchannel.h"
#include "clinkframereader.h"
#include "cpacket.h"
#include "cpacketcache.h"
#include "ctransportpacketsfactory.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

// Small, so that long runs stay within memory; the logic is that of any cap.
const qint32 MaxFrameSize = 1 << 16;

// The bytes of the input, a chunk per read at most.
class CFuzzChannel : public CChannel
{
public:
    CFuzzChannel(const QByteArray& input, int chunk)
        : CChannel(1)
        , m_input(input)
        , m_chunk(chunk)
    {
    }

    void disconnectFromAbonent() override {}
    bool isConnected() const override { return m_offset < m_input.size(); }
    void write(const QByteArray&) override {}
    QByteArray read(int maxBytes) override
    {
        const QByteArray bytes = m_input.mid(m_offset, qMin(maxBytes, m_chunk));
        m_offset += bytes.size();
        return bytes;
    }
    int freeWriteSpace() const override { return 0; }

private:
    QByteArray m_input;
    int m_chunk;
    int m_offset = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int chunk = 1 + data[0] % 64;
    CFuzzChannel channel(QByteArray(reinterpret_cast<const char*>(data + 1), int(size - 1)), chunk);
    static CReceiveBudget budget(MaxFrameSize);
    CLinkFrameReader frames(MaxFrameSize, budget);
    CPacketCache packets;
    packets.setFactory(std::make_unique<CTransportPacketsFactory>());
    while (channel.isConnected()) {
        QByteArray body;
        const CLinkFrameReader::Result read = frames.read(channel, &body);
        if (read == CLinkFrameReader::BadLength)
            break;
        if (read == CLinkFrameReader::NeedMore)
            continue;
        if (body.size() < CLinkFrameReader::MinBodySize || body.size() > MaxFrameSize)
            __builtin_trap();
        CPacket* packet = nullptr;
        quint16 type = 0;
        if (packets.decode(body, &packet, &type) != CPacketCache::Decoded)
            break;
        if (packet->type() != type)
            __builtin_trap();
    }
    return 0;
}
