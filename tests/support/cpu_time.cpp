// SPDX-License-Identifier: MIT
#include "cpu_time.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

namespace {

// Reads the given clock and converts it to seconds, or returns -1 when the clock cannot be read; 2
// s and 500000000 ns give 2.5.
double Seconds(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) {
        return -1;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

double ProcessCpuSeconds() {
    return Seconds(CLOCK_PROCESS_CPUTIME_ID);
}

double ThreadCpuSeconds(pthread_t thread) {
    clockid_t clock{};
    // A thread whose clock id cannot be had yields -1 without reading any clock.
    return pthread_getcpuclockid(thread, &clock) == 0 ? Seconds(clock) : -1;
}

double ProcessCpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) {
        return -1;
    }
    // The command name may hold spaces: the fields are counted after its ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // Skipping the ')' and the space after it leaves the state field, field 3, as the first token.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Counts tokens from field 3 and stops after field 15, the system time; a line with fewer
    // fields leaves the missing times at 0.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        }
        if (i == 15) {
            stime = std::stoull(field);
        }
    }
    // Both times are in clock ticks: 150 user and 50 system ticks at 100 ticks per second give 2.0
    // s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace testsupport
