// SPDX-License-Identifier: MIT
#include "temp_dir.h"

#include <stdlib.h>

namespace testsupport {

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp swaps the XXXXXX suffix in place for a unique name and creates the folder readable
    // only by its owner; on failure `path` stays empty.
    if (mkdtemp(pattern.data()) != nullptr) {
        path = pattern;
    }
}

TempDir::~TempDir() {
    if (!path.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
}

} // namespace testsupport
