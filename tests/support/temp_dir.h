// SPDX-License-Identifier: MIT
// A private folder under the system's temporary folder, removed with all it
// holds when the test is done.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

class TempDir {
public:
    // path stays empty when the folder cannot be made.
    explicit TempDir(const std::string& prefix = "test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path path;
};

} // namespace testsupport
