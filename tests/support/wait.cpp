// SPDX-License-Identifier: MIT
#include "wait.h"

#include <thread>

namespace testsupport {

::testing::AssertionResult WaitUntil(const std::function<bool()>& done,
                                     std::chrono::milliseconds limit,
                                     const std::function<void()>& between) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // done is checked before any timing, so a condition already true succeeds at once, and a zero
    // limit still polls once.
    while (!done()) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        // The time spent in between() counts toward the limit; the strict comparison stops at the
        // first poll past it.
        if (waited > limit) {
            return ::testing::AssertionFailure()
                   << "the condition still did not hold after " << waited.count() << " ms";
        }
        // A given between() replaces the 2 ms sleep, so it sets the pace of polling itself.
        if (between) {
            between();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace testsupport
