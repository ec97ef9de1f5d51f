#pragma once

class CTransportJournals;

// Whether the relay's last run ended with everything it wrote on the disk. An orderly
// stop whose journal commits all went through flushes the file systems of the tree and
// leaves a mark in the relay's own folder (CRelayRecord); the next start takes the mark
// away, and the removal to the disk, before it writes anything. A start without the
// mark follows a kill, a power loss or a stop that could not put everything on the
// disk, any of which may have taken what the last run wrote.
// Thread: the relay's main thread.
class CCleanStop
{
public:
    // At start, before anything is written: whether the last run stopped in order. The
    // mark is gone after it.
    static bool take();
    // What take found in this process; false before it.
    static bool lastRunStoppedInOrder();
    // At an orderly stop, once nothing writes any more and the journal thread has ended:
    // flushes every file system the tree spans (its root, settings/, run/, data/ and each
    // level's tree), then leaves the mark, only when every commit of the journals'
    // queued rows went through and every flush did. The log says why when it does not;
    // true when the mark is left.
    static bool mark(const CTransportJournals& journals);

private:
    CCleanStop() = delete;
};
