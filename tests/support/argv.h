// SPDX-License-Identifier: MIT
// Argument vectors for exec and for option parsers that take argc and argv.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Pointers into words, closed by a null pointer as exec and getopt expect;
// words must outlive the result.
inline std::vector<char*> ArgvOf(std::vector<std::string>& words) {
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return argv;
}

} // namespace testsupport
