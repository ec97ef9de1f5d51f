#pragma once

// Whether the relay's last run ended with everything it wrote on the disk. An orderly
// stop flushes the file systems and leaves a mark in the relay's own folder
// (CRelayRecord); the next start takes the mark away, and the removal to the disk,
// before it writes anything. A start without the mark follows a kill or a power loss,
// which may have taken what the last run wrote without a flush.
// Thread: the relay's main thread.
class CCleanStop
{
public:
    // At start: true when the last run stopped in order. The mark is gone after it.
    static bool take();
    // At an orderly stop, once nothing writes any more.
    static void mark();

private:
    CCleanStop() = delete;
};
