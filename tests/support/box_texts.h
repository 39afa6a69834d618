// SPDX-License-Identifier: MIT
// For failure messages: the message boxes a test's reporter has recorded.
#pragma once

#include "platform/MessageReporter.h"

#include <string>

namespace testsupport {

// The texts of the boxes shown so far, in order, each followed by " | ".
inline std::string BoxTexts(const plat::RecordingReporter& reporter) {
    std::string all;
    for (const auto& t : reporter.Texts()) {
        all += t + " | ";
    }
    return all;
}

} // namespace testsupport
