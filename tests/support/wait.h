// SPDX-License-Identifier: MIT
// Waits on a condition instead of sleeping for a guessed time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace testsupport {

// Polls done until it holds or limit passes, running between() between two
// polls (by default a 2 ms sleep). The result converts to bool; inside
// ASSERT_TRUE/EXPECT_TRUE a timeout reports how long it waited.
::testing::AssertionResult WaitUntil(const std::function<bool()>& done,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5),
                                     const std::function<void()>& between = {});
inline ::testing::AssertionResult WaitUntil(const std::function<bool()>& done, int limitMs) {
    return WaitUntil(done, std::chrono::milliseconds(limitMs));
}

} // namespace testsupport
