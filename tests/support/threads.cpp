// SPDX-License-Identifier: MIT
#include "threads.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testsupport {

namespace {

// A file that cannot be opened or read gives an empty line, so a thread that exits during the walk
// simply does not match.
std::string FirstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

bool ThreadSleepsOnLock(const std::string& name) {
    std::error_code ec;
    // With the error_code overload, an unreadable /proc/self/task yields an empty range instead of
    // throwing, so the answer is then false.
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

std::vector<ThreadWakeups> WakeupsOfThreads(const std::string& prefix) {
    std::vector<ThreadWakeups> out;
    std::error_code ec;
    // Same walk as above, again without throwing; each task directory is one thread of this
    // process.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        ThreadWakeups t;
        t.name = FirstLine(task.path() / "comm");
        if (t.name.rfind(prefix, 0) != 0)
            continue;
        // The task directory's name is the thread id, e.g. /proc/self/task/4321 gives 4321.
        t.tid = std::atoi(task.path().filename().c_str());
        std::ifstream status(task.path() / "status");
        std::string line;
        const std::string key = "voluntary_ctxt_switches:";
        // Every line of status is scanned; a thread whose status has no such key keeps wakeups at
        // 0.
        while (std::getline(status, line)) {
            if (line.rfind(key, 0) == 0)
                t.wakeups = std::atol(line.c_str() + key.size());
        }
        out.push_back(std::move(t));
    }
    return out;
}

long TotalWakeups(const std::vector<ThreadWakeups>& threads) {
    long total = 0;
    for (const auto& t : threads)
        total += t.wakeups;
    return total;
}

} // namespace testsupport
