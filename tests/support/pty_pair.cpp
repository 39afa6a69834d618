// SPDX-License-Identifier: MIT
#include "pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace testsupport {

namespace {

void MakeRaw(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

} // namespace

// The base for LinkedPtyPair; on any openpty failure both descriptors are -1 and path stays empty,
// which is how callers learn that no pty is available.
PtyPair::PtyPair(Slave keep) {
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        master = slave = -1;
        return;
    }
    MakeRaw(master);
    // Close leaves only the path for the program under test to open; Keep holds the slave in its
    // default terminal mode; KeepRaw holds it in raw mode.
    if (keep == Slave::Close) {
        close(slave);
        slave = -1;
    } else if (keep == Slave::KeepRaw) {
        MakeRaw(slave);
    }
    // Set last, so path is non-empty only when openpty succeeded.
    path = name;
}

PtyPair::~PtyPair() {
    CloseMaster();
    if (slave >= 0) {
        close(slave);
    }
}

void PtyPair::CloseMaster() {
    if (master >= 0) {
        close(master);
        master = -1;
    }
}

// ASSERT_EQ in a void function marks the test failed and returns from Write on a short or failed
// write; the caller's test goes on running.
void PtyPair::Write(const std::string& bytes) const {
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// count is a goal, not a cap: one read takes up to 8192 bytes, so with count 10 and 20 bytes
// pending all 20 come back. It also stops on a read error or end of file.
std::string ReadUntilQuiet(int fd, std::size_t count, std::chrono::milliseconds quiet) {
    std::string out;
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) {
            break;
        }
        char buf[8192];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string PtyPair::Read(std::size_t count, std::chrono::milliseconds quiet) const {
    return ReadUntilQuiet(master, count, quiet);
}

int PtyPair::Unread() const {
    // Opens the slave afresh by path, without making it a controlling terminal, only to ask
    // FIONREAD how many bytes are queued for reading; an empty or stale path gives -1.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int n = -1;
    if (fd >= 0) {
        ioctl(fd, FIONREAD, &n);
        close(fd);
    }
    return n;
}

LinkedPtyPair::LinkedPtyPair(const std::string& dir, const std::string& name) {
    // The base constructor has run with Slave::Close; when it found no pty, no link is made and
    // link stays empty. The throwing create_symlink raises std::filesystem::filesystem_error if
    // the link cannot be made, for example when it already exists.
    if (!path.empty()) {
        link = dir + "/" + name;
        std::filesystem::create_symlink(path, link);
    }
}

} // namespace testsupport
