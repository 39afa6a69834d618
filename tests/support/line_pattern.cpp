// SPDX-License-Identifier: MIT
#include "line_pattern.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace testsupport {

// Both vectors change under one lock, so a reader never sees the user data of a call without its
// bytes.
void PortInbox::Add(uint32_t userData, const uint8_t* data, int32_t count) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_users.push_back(userData);
    m_bytes.insert(m_bytes.end(), data, data + count);
}

// Returns a copy taken under the lock, so the caller can compare it while the callback thread
// keeps adding.
std::vector<uint8_t> PortInbox::Bytes() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_bytes;
}

std::vector<uint32_t> PortInbox::Users() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_users;
}

size_t PortInbox::Size() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_bytes.size();
}

void PortInbox::Clear() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_users.clear();
    m_bytes.clear();
}

std::vector<uint8_t> CounterPattern(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        // Folding in the higher bytes shifts each run of 256: byte 0 is 0, but byte 256 is 0 ^ 1 =
        // 1, so the second run does not repeat the first.
        out[i] = static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16));
    }
    return out;
}

PatternArrival PassPattern(int fd, const std::vector<uint8_t>& pattern, const PortInbox& inbox,
                           int quietMs) {
    using Clock = std::chrono::steady_clock;
    PatternArrival a;
    // In pieces of a few hundred bytes, as a device on the line would.
    while (a.written < pattern.size()) {
        const ssize_t w = write(fd, pattern.data() + a.written,
                                std::min<size_t>(512, pattern.size() - a.written));
        if (w > 0) {
            a.written += static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            break; // the line is gone: what was written is still awaited
        } else {
            // Nothing was taken (EAGAIN, EINTR or zero bytes), so wait up to 100 ms for room
            // before trying again.
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
    // The quiet timer restarts whenever the inbox grows, so a slow but steady delivery is never
    // cut off; only quietMs without growth or a full delivery ends the wait.
    auto progress = Clock::now();
    while (a.delivered < pattern.size() &&
           Clock::now() - progress < std::chrono::milliseconds(quietMs)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const size_t now = inbox.Size();
        if (now != a.delivered) {
            a.delivered = now;
            progress = Clock::now();
        }
    }
    // Counted again from the copy, since bytes may have arrived after the last 5 ms check.
    const std::vector<uint8_t> got = inbox.Bytes();
    a.delivered = got.size();
    const size_t common = std::min(got.size(), pattern.size());
    // Length of the matching prefix: if byte 10 of the pattern was lost and byte 11 differs from
    // it, inPlace is 10.
    a.inPlace = static_cast<size_t>(std::mismatch(got.begin(),
                                                  got.begin() + static_cast<std::ptrdiff_t>(common),
                                                  pattern.begin())
                                        .first -
                                    got.begin());
    return a;
}

} // namespace testsupport
