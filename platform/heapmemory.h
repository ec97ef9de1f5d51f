#pragma once

// The heap of the process.
namespace Platform {

// Hands the memory the heap holds free back to the system. glibc keeps freed blocks
// in the arena of the thread that used them, up to the trim threshold at the top of
// each arena and without limit in between, so the frames of many connections that
// have ended would stay resident. Costs a walk of every arena: call it after a burst,
// not per block.
void releaseFreeHeap();

} // namespace Platform
