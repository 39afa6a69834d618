// SPDX-License-Identifier: MIT
// The C library's allocator as caddis runs it. Free of Qt.
#pragma once

namespace plat {

// Has every thread allocate from glibc's main arena, the one that
// malloc_trim() shrinks to the last free page, so that what "清空" trims is
// all the memory the process is not using, whichever thread freed it. Call
// first in main(), before any thread starts. Answers false when the C
// library refused.
bool UseOneHeapArena();

// Hands the heap's free pages back to the system (malloc_trim), so that
// memory freed by clearing a big text leaves the process's resident size
// instead of waiting for the next allocation of that size.
void ReleaseFreeHeap();

} // namespace plat
