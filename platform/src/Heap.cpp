// SPDX-License-Identifier: MIT
#include "platform/Heap.h"

#include <malloc.h>

namespace plat {

bool UseOneHeapArena() {
    // A thread's own arena keeps a free top up to glibc's trim threshold,
    // which rises to twice the largest mapped block freed so far; after a
    // 1 MB clipboard reply or accessibility message that is 1-2 MiB for each
    // of the X connection's and the bus's threads, and malloc_trim() shrinks
    // the top of the main arena only. The threads that share the one arena
    // allocate little (events, messages), so its lock costs nothing to see.
    return mallopt(M_ARENA_MAX, 1) == 1;
}

void ReleaseFreeHeap() {
    malloc_trim(0);
}

} // namespace plat
