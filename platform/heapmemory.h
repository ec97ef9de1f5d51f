#pragma once

// The heap of the process.
namespace Platform {

// Hands the memory the heap holds free back to the system. glibc keeps freed blocks
// in the arena of the thread that used them, up to the trim threshold at the top of
// each arena and without limit in between, so the frames of many connections that
// have ended would stay resident. Costs a walk of every arena: call it after a burst,
// not per block.
void releaseFreeHeap();

// Blocks of at least this size get pages of their own, handed back to the system as
// soon as they are freed. glibc raises that bound to the largest block freed so far (up
// to 32 MiB), after which the frames of many connections would be carved out of their
// threads' arenas and stay resident once freed: the memory of a process that bounds
// its frames would still grow with the connections.
void keepLargeBlocksApart(int bytes);

} // namespace Platform
