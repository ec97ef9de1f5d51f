/*
 * Decides whether a level's data disk can take a number of bytes and still keep a configured
 * free-space reserve.
 */
#include "freespace.h"

#include "csettings.h"
#include "global.h"

namespace FreeSpace {
namespace {

qint64 buffer()
{
    // Read once per process. A setting of 100 gives 104857600 bytes.
    static const qint64 value = qint64(CSettings().transportProtocolFreeSpaceBuffer()) * 1048576;
    return value;
}

} // namespace

bool hasRoomFor(int level, qint64 size)
{
    const qint64 available = Global::availableDiskSpace(Global::levelDataDir(level).absolutePath());
    // A negative availability fails. With 500 MiB available and a 100 MiB buffer, up to 400 MiB
    // fits.
    return available >= 0 && size <= available - buffer();
}

} // namespace FreeSpace
