// libFuzzer harness of the channel settings records of the three channel types: the
// channel files ("channelCom.conf", "channelDedicated.conf", "channelIp.conf") and the
// abonents' blobs. The first byte picks the record, the rest is its bytes. A record
// that reads must write bytes that read again to a record writing the same bytes; a
// violation traps, the sanitizers report the rest.
#include "abonentcomsettings.h"
#include "abonentdedicatedsettings.h"
#include "abonentipsettings.h"
#include "channelcomsettings.h"
#include "channeldedicatedsettings.h"
#include "channelipsettings.h"

#include <cstddef>
#include <cstdint>

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

template <typename Record>
void roundTrip(const QByteArray& bytes)
{
    Record first;
    if (!first.fromByteArray(bytes).isEmpty())
        return;
    const QByteArray written = first.toByteArray();
    Record second;
    check(second.fromByteArray(written).isEmpty());
    check(second.toByteArray() == written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), int(size - 1));
    switch (data[0] % 6) {
    case 0: roundTrip<ChannelComSettings>(bytes); break;
    case 1: roundTrip<AbonentComSettings>(bytes); break;
    case 2: roundTrip<ChannelDedicatedSettings>(bytes); break;
    case 3: roundTrip<AbonentDedicatedSettings>(bytes); break;
    case 4: roundTrip<ChannelIpSettings>(bytes); break;
    default: roundTrip<AbonentIpSettings>(bytes); break;
    }
    return 0;
}
