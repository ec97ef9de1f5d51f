// libFuzzer harness of the packet factory of one local IPC protocol (FUZZ_TRANSPORT:
// the transport daemon's, FUZZ_SECURITY: the security daemon's). The input holds two
// frame bodies, decoded one after the other through one packet cache, as a connection
// does. A packet that decodes must write a body that decodes to a packet writing the
// same body, and refilling the cached packet must give what a fresh one gives (every
// field read anew). A violation traps, the sanitizers report the rest.
#include "cipcpacket.h"
#include "cipcpacketcache.h"

#if defined(FUZZ_TRANSPORT)
#include "ctransportipcpacketsfactory.h"
using Factory = CTransportIpcPacketsFactory;
#elif defined(FUZZ_SECURITY)
#include "csecuritydaemonpacketsfactory.h"
using Factory = CSecurityDaemonPacketsFactory;
#endif

#include <QDataStream>

#include <cstddef>
#include <cstdint>

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

QByteArray bodyOf(const CIpcPacket& packet)
{
    QByteArray body;
    QDataStream stream(&body, QIODevice::WriteOnly);
    stream.setVersion(CIpcPacket::StreamVersion);
    stream << packet.type();
    packet.toDataStream(stream);
    return body;
}

// The body the packet decoded from body writes, or an empty one when it does not decode.
QByteArray rewritten(CIpcPacketCache& packets, const QByteArray& body)
{
    CIpcPacket* packet = nullptr;
    qint32 type = 0;
    if (packets.decode(body, &packet, &type) != CIpcPacketCache::Decoded)
        return QByteArray();
    check(packet->type() == type);
    return bodyOf(*packet);
}

} // namespace

// Input: a byte that splits the rest into the two bodies.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), int(size - 1));
    const int split = int(data[0] * quint32(input.size()) / 255);
    const QByteArray first = input.left(split);
    const QByteArray second = input.mid(split);

    CIpcPacketCache connection(std::make_unique<Factory>());
    rewritten(connection, first);
    const QByteArray written = rewritten(connection, second);
    if (written.isEmpty())
        return 0;
    CIpcPacketCache fresh(std::make_unique<Factory>());
    check(rewritten(fresh, second) == written);
    CIpcPacketCache again(std::make_unique<Factory>());
    check(rewritten(again, written) == written);
    return 0;
}
