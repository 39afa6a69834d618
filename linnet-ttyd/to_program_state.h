// SPDX-License-Identifier: MIT
// What the card-to-program direction keeps for each port.
#pragma once

#include "drop_oldest_queue.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace ttyd {

// The receive thread and the loop share these, under mu.
struct ToProgramState {
    explicit ToProgramState(size_t bound) : pending(bound) {}

    std::mutex mu;
    DropOldestQueue pending; // waiting for room in the pty
    bool waitingForRoom = false;
    uint64_t dropped = 0;
    std::atomic<uint64_t> fromCard{0}; // every byte the card sent
};

} // namespace ttyd
