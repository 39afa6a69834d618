// SPDX-License-Identifier: MIT
// Card to program: the library's receive threads write a port's data
// straight to its pty, or, while the program does not read, into a bounded
// buffer that the loop empties as the pty has room again.
#pragma once

#include "to_program_state.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ttyd {

struct Port;

constexpr int kMaxPorts = 1 << 16;

// The process-wide part: the library's callback carries only a port number,
// so it finds its port through here.
class ToProgram {
public:
    // The one of the process. Never destroyed: a receive thread may still
    // run while the process exits.
    static ToProgram& Get();

    // The loop's eventfd, written when a port waits for room.
    void SetWakeFd(int fd) { m_wakeFd.store(fd); }
    // All ports' buffers together; past it a port's oldest bytes go.
    void SetTotalBound(size_t bytes) { m_bufferTotal.store(bytes); }
    void SetBound(Port& p, size_t bytes);

    // From now on the port's data goes to its pty. A port, once attached,
    // lives until the process ends, so a callback that is still running
    // never sees it freed.
    void Attach(Port& p);
    void Detach(const Port& p);

    // The ports whose pty was full since the last call.
    std::vector<Port*> TakeWaitingForRoom();
    // Writes what waits; true when all of it went and the port no longer
    // needs to watch for room.
    bool WriteWaiting(Port& p);
    // The program flushed its input (tcflush TCIFLUSH): what waits for it
    // here goes too, counted as dropped. Returns the count.
    size_t DiscardWaiting(Port& p);

private:
    ToProgram() = default;
    static void OnPortData(uint32_t slot, const uint8_t* data, int32_t count);
    void Take(Port& p, const uint8_t* data, size_t count);
    void Bound(Port& p, const uint8_t* data, size_t count);

    // Indexed by global port number.
    std::array<std::atomic<Port*>, kMaxPorts> m_slots{};
    std::atomic<int> m_wakeFd{-1};
    // Taken after a port's own lock, never before it.
    std::mutex m_waitingMu;
    std::vector<Port*> m_waiting;
    // Bytes in every port's buffer together, and their bound.
    std::atomic<size_t> m_buffered{0};
    std::atomic<size_t> m_bufferTotal{SIZE_MAX};
};

} // namespace ttyd
