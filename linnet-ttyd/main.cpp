// SPDX-License-Identifier: MIT
// linnet-ttyd: every port of every online serial card as a pseudo-terminal.
#include "daemon.h"
#include "options.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

namespace {

// Prints the status file of the daemon that holds the folder.
int PrintStatus(const std::string& dir) {
    const std::string lock = dir + "/linnet-ttyd.pid";
    const int fd = open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool running = fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0;
    if (fd >= 0) {
        close(fd);
    }
    std::ifstream status(dir + "/status");
    if (!running || !status) {
        std::fprintf(stderr, "linnet-ttyd: no linnet-ttyd is running in %s\n", dir.c_str());
        return 1;
    }
    std::cout << status.rdbuf();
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
