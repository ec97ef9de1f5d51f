// libFuzzer harness of the reading side of a local IPC connection: arbitrary bytes,
// arriving in chunks of a size the input chooses, go through the frame reader and the
// packet cache until the connection would end. The sanitizers report what breaks.
#include "cipcframereader.h"
#include "cipcpacket.h"
#include "cipcpacketcache.h"
#include "ipctestpackets.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>

namespace {

// Small, so that long runs stay within memory; the logic is that of any cap.
const qint32 MaxFrameSize = 1 << 16;

// False when the connection ends.
bool readAvailable(CIpcFrameReader& reader, CIpcPacketCache& packets, QIODevice& device)
{
    for (;;) {
        QByteArray body;
        const CIpcFrameReader::Result frame = reader.read(device, &body);
        if (frame == CIpcFrameReader::NeedMore)
            return true;
        if (frame == CIpcFrameReader::BadLength)
            return false;
        CIpcPacket* packet = nullptr;
        qint32 type = 0;
        if (packets.decode(body, &packet, &type) != CIpcPacketCache::Decoded)
            return false;
        if (packet->type() != type)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int chunk = 1 + data[0] % 64;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), int(size - 1));

    QByteArray arrived;
    QBuffer device(&arrived);
    device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    CIpcFrameReader reader(MaxFrameSize);
    CIpcPacketCache packets(std::make_unique<TestPacketsFactory>());
    for (int offset = 0; offset < input.size(); offset += chunk) {
        arrived.append(input.mid(offset, chunk));
        if (!readAvailable(reader, packets, device))
            break;
    }
    return 0;
}
