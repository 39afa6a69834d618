// SPDX-License-Identifier: MIT
// Waits on a condition while the Qt event loop runs, for tests on widgets.
#pragma once

#include "wait.h"

namespace testsupport {

// Runs pending events (timers, queued calls) until done holds or limit
// passes; a timeout reports how long it waited.
::testing::AssertionResult PumpUntil(const std::function<bool()>& done,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5));
inline ::testing::AssertionResult PumpUntil(const std::function<bool()>& done, int limitMs) {
    return PumpUntil(done, std::chrono::milliseconds(limitMs));
}

} // namespace testsupport
