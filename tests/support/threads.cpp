// SPDX-License-Identifier: MIT
#include "threads.h"

#include <filesystem>
#include <fstream>

namespace testsupport {

namespace {

std::string FirstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

bool ThreadSleepsOnLock(const std::string& name) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        if (FirstLine(task.path() / "comm") != name)
            continue;
        // The kernel's function the thread sleeps in: futex_wait_queue_me,
        // futex_wait_queue or futex_do_wait, depending on the kernel.
        if (FirstLine(task.path() / "wchan").rfind("futex", 0) == 0)
            return true;
    }
    return false;
}

} // namespace testsupport
