// SPDX-License-Identifier: MIT
// linnet-ttyd: every port of every online serial card as a pseudo-terminal.
#include "daemon.h"
#include "options.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Whether the process the pid file names is the one that wrote it: alive,
// and started no later than the file was written (a pid is used again).
bool Runs(int dirFd) {
    const int fd = openat(dirFd, "linnet-ttyd.pid", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[32] = {};
    struct stat st {};
    const bool read = pread(fd, text, sizeof text - 1, 0) > 0 && fstat(fd, &st) == 0;
    close(fd);
    const long pid = read ? std::strtol(text, nullptr, 10) : 0;
    // Another user's process answers EPERM.
    if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) {
        return false;
    }
    // Where /proc shows it: its start, in clock ticks after the boot.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
        return true;
    }
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long startTicks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) {
            startTicks = std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    std::ifstream procStat("/proc/stat");
    long long bootTime = -1;
    for (std::string key; procStat >> key;) {
        if (key == "btime") {
            procStat >> bootTime;
            break;
        }
    }
    const long hz = sysconf(_SC_CLK_TCK);
    if (bootTime < 0 || hz <= 0) {
        return true;
    }
    const long long started =
        bootTime + static_cast<long long>(startTicks / static_cast<unsigned long long>(hz));
    // The boot time is whole seconds.
    return started <= static_cast<long long>(st.st_mtim.tv_sec) + 1;
}

// Prints the status file of the daemon that holds the folder. It takes no
// lock and loads no library: any user may ask, as often as they like.
int PrintStatus(const std::string& dir) {
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool running = dirFd >= 0 && Runs(dirFd);
    const int statusFd =
        running ? openat(dirFd, "status", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    if (dirFd >= 0) {
        close(dirFd);
    }
    if (statusFd < 0) {
        std::fprintf(stderr, "linnet-ttyd: no linnet-ttyd is running in %s\n", dir.c_str());
        return 1;
    }
    char buf[65536];
    for (ssize_t n; (n = read(statusFd, buf, sizeof buf)) > 0;) {
        std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
    }
    close(statusFd);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    ttyd::Options options;
    std::string error;
    switch (ttyd::ParseOptions(argc, argv, &options, &error)) {
    case ttyd::Command::Error:
        std::fprintf(stderr, "linnet-ttyd: %s (see linnet-ttyd --help)\n", error.c_str());
        return 2;
    case ttyd::Command::Help:
        std::fputs(ttyd::UsageText(), stdout);
        return 0;
    case ttyd::Command::Version:
        std::fputs(ttyd::VersionText(), stdout);
        return 0;
    case ttyd::Command::Status: {
        const bool dirGiven = options.Has(ttyd::Given::Dir);
        ttyd::Settings s;
        if (!dirGiven && !ttyd::LoadSettings(options, &s, &error)) {
            std::fprintf(stderr, "linnet-ttyd: %s\n", error.c_str());
            return 2;
        }
        return PrintStatus(dirGiven ? options.settings.dir : s.dir);
    }
    case ttyd::Command::Run:
        break;
    }
    ttyd::Settings settings;
    if (!ttyd::LoadSettings(options, &settings, &error)) {
        std::fprintf(stderr, "linnet-ttyd: %s\n", error.c_str());
        return 2;
    }
    ttyd::Daemon daemon(options, settings);
    int status = 1;
    if (!daemon.Start(&error, &status)) {
        std::fprintf(stderr, "linnet-ttyd: %s\n", error.c_str());
        return status;
    }
    return daemon.Run();
}
