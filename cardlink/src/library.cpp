// SPDX-License-Identifier: MIT
// Load and unload run when a process maps and unmaps the shared object.
#include "lifecycle.h"

namespace {

__attribute__((constructor)) void LinnetLoad() {
    // Without a watchdog the library stays inert: no adapters, every count 0.
    linnet::Load();
}

__attribute__((destructor)) void LinnetUnload() {
    linnet::Unload();
}

} // namespace
