#include "heapmemory.h"

#include <malloc.h>

namespace Platform {

void releaseFreeHeap()
{
    malloc_trim(0);
}

} // namespace Platform
