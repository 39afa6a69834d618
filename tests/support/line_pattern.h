// SPDX-License-Identifier: MIT
// Bytes written into a card's UART line and gathered at the library's port
// callback: a counter pattern in which a lost, doubled or misplaced byte
// shows, and the inbox the callback fills from the library's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace testsupport {

// What port callbacks delivered: the user data of each call and the bytes in
// order. Callbacks carry no pointer, so a program keeps one inbox as a global
// and a plain function that adds to it.
class PortInbox {
public:
    void Add(uint32_t userData, const uint8_t* data, int32_t count);
    std::vector<uint8_t> Bytes() const;
    std::vector<uint32_t> Users() const;
    size_t Size() const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<uint32_t> m_users;
    std::vector<uint8_t> m_bytes;
};

// n bytes of a counter with its higher bytes folded in, so that no run of 256
// repeats within 16 MiB.
std::vector<uint8_t> CounterPattern(size_t n);

struct PatternArrival {
    size_t written = 0;   // into the line
    size_t delivered = 0; // to the callback
    size_t inPlace = 0;   // delivered bytes before the first that differs
};

// Writes `pattern` into the non-blocking line `fd` (all of it unless the line
// fails) and waits until `inbox` holds as many bytes or stops growing for
// quietMs.
PatternArrival PassPattern(int fd, const std::vector<uint8_t>& pattern, const PortInbox& inbox,
                           int quietMs = 3000);

} // namespace testsupport
