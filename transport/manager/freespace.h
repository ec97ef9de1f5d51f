#pragma once

#include <QtGlobal>

// Room on a secrecy level's disk for what a peer hands over, messages and tasks alike:
// "Details/transportProtocolFreeSpaceBuffer" MiB stay free beyond it.
namespace FreeSpace {

// Any thread.
bool hasRoomFor(int level, qint64 size);

} // namespace FreeSpace
