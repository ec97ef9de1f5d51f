/*
 * Hands both heap settings straight to glibc: malloc_trim trims every arena, and mallopt fixes the
 * mmap threshold.
 */
#include "heapmemory.h"

#include <malloc.h>

namespace Platform {

void releaseFreeHeap()
{
    // A pad of 0 keeps no spare memory at the top of the heap.
    malloc_trim(0);
}

void keepLargeBlocksApart(int bytes)
{
    // Setting the threshold explicitly also stops glibc from raising it on its own afterwards.
    mallopt(M_MMAP_THRESHOLD, bytes);
}

} // namespace Platform
