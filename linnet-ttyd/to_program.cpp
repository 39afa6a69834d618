// SPDX-License-Identifier: MIT
#include "to_program.h"

#include "port.h"

#include <linnet.h>

#include <unistd.h>

#include <algorithm>

namespace ttyd {

namespace {

// Takes what still waits in the kernel for the program, through the
// daemon's own end of the line: it is older than anything in the buffer,
// so it goes first when the buffer drops its oldest. Returns the count.
size_t DrainKernel(Port& p) {
    // Reads the daemon's end until read returns zero or an error, discarding everything; the total
    // read is what the caller counts as dropped.
    size_t n = 0;
    uint8_t buf[4096];
    for (;;) {
        const ssize_t r = read(p.pty.Slave(), buf, sizeof buf);
        if (r <= 0) {
            return n;
        }
        n += static_cast<size_t>(r);
    }
}

} // namespace

ToProgram& ToProgram::Get() {
    static ToProgram* const one = new ToProgram;
    return *one;
}

void ToProgram::SetBound(Port& p, size_t bytes) {
    std::lock_guard<std::mutex> lock(p.toProgram.mu);
    p.toProgram.pending.SetCapacity(bytes);
}

void ToProgram::Attach(Port& p) {
    // The release store comes before the callback is set, so that OnPortData's acquire load of the
    // slot sees a fully built port.
    m_slots[static_cast<size_t>(p.global)].store(&p, std::memory_order_release);
    SetCallback(p.global, OnPortData, static_cast<uint32_t>(p.global));
}

void ToProgram::Detach(const Port& p) {
    SetCallback(p.global, nullptr, 0);
}

void ToProgram::OnPortData(uint32_t slot, const uint8_t* data, int32_t count) {
    // A slot outside the table or an empty or negative count is ignored.
    if (slot >= static_cast<uint32_t>(kMaxPorts) || count <= 0) {
        return;
    }
    ToProgram& self = Get();
    Port* p = self.m_slots[slot].load(std::memory_order_acquire);
    if (p != nullptr) {
        self.Take(*p, data, static_cast<size_t>(count));
    }
}

void ToProgram::Take(Port& p, const uint8_t* data, size_t count) {
    ToProgramState& s = p.toProgram;
    // Counted before the lock and before any drop, so fromCard includes bytes later dropped.
    s.fromCard.fetch_add(count, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(s.mu);
    size_t done = 0;
    // A direct write is tried only when nothing is buffered; otherwise new bytes would overtake
    // older ones still waiting.
    if (s.pending.Empty()) {
        const ssize_t n = write(p.pty.Master(), data, count);
        done = n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (done < count) {
        Bound(p, data + done, count - done);
        // The port is queued and the loop woken only once; the flag stays set until WriteWaiting
        // empties the buffer. The waiting lock is taken while the port's lock is held, in the
        // order the header requires.
        if (!s.waitingForRoom) {
            s.waitingForRoom = true;
            {
                std::lock_guard<std::mutex> queue(m_waitingMu);
                m_waiting.push_back(&p);
            }
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t w = write(m_wakeFd.load(), &one, sizeof one);
        }
    }
}

// Keeps a port's buffer within both bounds; its oldest bytes go first.
void ToProgram::Bound(Port& p, const uint8_t* data, size_t count) {
    ToProgramState& s = p.toProgram;
    const size_t before = s.pending.Size();
    size_t dropped = s.pending.Push(data, count);
    const size_t after = s.pending.Size();
    // The sum is added to before it is subtracted from, so the unsigned total never dips below
    // zero in between.
    m_buffered += after;
    m_buffered -= before;
    const size_t total = m_buffered.load();
    if (total > m_bufferTotal.load()) {
        // Only this port's bytes go, at most all of them. With a bound of 100, a total of 130 and
        // 20 here, 20 go and the total stays 110.
        const size_t over = std::min(total - m_bufferTotal.load(), s.pending.Size());
        s.pending.Consume(over);
        m_buffered -= over;
        dropped += over;
    }
    if (dropped > 0) {
        // Once anything drops, what the kernel still holds is dropped too, since it is older.
        dropped += DrainKernel(p);
    }
    s.dropped += dropped;
}

std::vector<Port*> ToProgram::TakeWaitingForRoom() {
    std::vector<Port*> ports;
    std::lock_guard<std::mutex> queue(m_waitingMu);
    ports.swap(m_waiting);
    return ports;
}

size_t ToProgram::DiscardWaiting(Port& p) {
    ToProgramState& s = p.toProgram;
    std::lock_guard<std::mutex> lock(s.mu);
    const size_t n = s.pending.Size();
    s.pending.Consume(n);
    m_buffered -= n;
    s.dropped += n;
    return n;
}

bool ToProgram::WriteWaiting(Port& p) {
    ToProgramState& s = p.toProgram;
    std::lock_guard<std::mutex> lock(s.mu);
    while (!s.pending.Empty()) {
        const ssize_t n = write(p.pty.Master(), s.pending.Data(), s.pending.Size());
        // On a full pty the rest stays buffered and the flag stays set, so the caller must keep
        // watching for room.
        if (n <= 0) {
            return false;
        }
        s.pending.Consume(static_cast<size_t>(n));
        m_buffered -= static_cast<size_t>(n);
    }
    s.waitingForRoom = false;
    return true;
}

} // namespace ttyd
