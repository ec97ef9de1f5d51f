#pragma once

class COrmixMessage;

// What a received message in "input/" may have lost to a kill or a power loss, made good
// from the placed message when its level's input is indexed after a start: its journal
// row and new-message notice, whose commit waits for other messages'; after a run that
// did not stop in order, also its first statuses, whose bytes are not flushed at the
// placing. Nothing else the start reads of a received message.
// Thread: the queues' thread, with the daemon mutex held.
class CReceivedRestore
{
public:
    // unclean: the last run did not stop in order (CCleanStop).
    static void restore(const COrmixMessage& record, int level, bool unclean);

private:
    CReceivedRestore() = delete;

    static void restoreRow(const COrmixMessage& record, int level);
    static void restoreStatuses(const COrmixMessage& record);
};
