// SPDX-License-Identifier: MIT
#include "wire_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace benchwire {

int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // CLOCK_MONOTONIC does not jump with wall-clock changes; seconds are scaled to nanoseconds
    // before adding.
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void SleepUs(long us) {
    // Example: 1500000 us becomes {1 s, 500000000 ns}; a signal can end the sleep early since the
    // remainder is dropped.
    timespec nap{us / 1000000, (us % 1000000) * 1000};
    nanosleep(&nap, nullptr);
}

int RunInsideNamespaceA(int argc, char** argv, const char* tag) {
    int status = -1;
    std::string why;
    // The arguments are passed on without the program name.
    switch (testsupport::RunInNamespaceA(tag, {argv + 1, argv + argc}, 600, &status, &why)) {
    case testsupport::LinkRun::Inside:
        // -1 tells main that this is the inner run, which goes on to measure.
        return -1;
    case testsupport::LinkRun::Skipped:
        std::fprintf(stderr, "skipped: %s\n", why.c_str());
        return kSkipped;
    case testsupport::LinkRun::Ran:
        break;
    }
    // status keeps its initial -1 when no exit status came back; why then says what went wrong.
    if (status < 0) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    return status;
}

ChildRun SpawnChild(const std::function<std::vector<double>()>& body) {
    int fds[2];
    // O_CLOEXEC keeps the pipe out of any program the body execs.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    // Flushing before fork keeps buffered output from being printed twice, once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::vector<double> samples = body();
        const auto* p = reinterpret_cast<const char*>(samples.data());
        size_t left = samples.size() * sizeof(double);
        while (left > 0) {
            // Partial writes are looped; a failed write exits with 1, which CollectChild treats as
            // failure.
            const ssize_t n = write(fds[1], p, left);
            if (n <= 0) {
                _exit(1);
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit skips destructors and atexit handlers of the copied parent state, so output is
        // flushed by hand first.
        _exit(0);
    }
    // The parent closes its write end so read sees end of file once the child exits.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

std::vector<double> CollectChild(ChildRun run) {
    if (run.pid <= 0) {
        return {};
    }
    std::vector<char> bytes;
    char buf[65536];
    ssize_t n;
    // The pipe is drained before waitpid, so a child whose samples exceed the pipe buffer cannot
    // block forever.
    while ((n = read(run.fd, buf, sizeof buf)) > 0) {
        bytes.insert(bytes.end(), buf, buf + n);
    }
    close(run.fd);
    int status = 0;
    waitpid(run.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {};
    }
    // A partial trailing double is dropped: 20 bytes give 2 samples.
    std::vector<double> samples(bytes.size() / sizeof(double));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(double));
    return samples;
}

std::vector<double> InChild(const std::function<std::vector<double>()>& body) {
    return CollectChild(SpawnChild(body));
}

void Figure(const std::string& key, double baseline, double measured, const char* unit,
            const std::string& extra) {
    // Example: "FIGURE rtt baseline=12.5 measured=13 unit=us lost=3".
    std::printf("FIGURE %s baseline=%.6g measured=%.6g unit=%s%s%s\n", key.c_str(), baseline,
                measured, unit, extra.empty() ? "" : " ", extra.c_str());
    std::fflush(stdout);
}

void Figure(const std::string& key, double measured, const char* unit) {
    std::printf("FIGURE %s measured=%.6g unit=%s\n", key.c_str(), measured, unit);
    std::fflush(stdout);
}

bool HasFlag(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], flag) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace benchwire
