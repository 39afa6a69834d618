// SPDX-License-Identifier: MIT
// The adapter lock against what shares its place: another local user who
// can write /run/lock, a crowd of processes with one dying mid-call, a second
// network namespace, and processes that see the adapter at different places
// in the device list. Each probe runs in a child with a private mount
// namespace and its own /run/lock; the other user is a uid that no account
// uses, dropped to in a grandchild.
#include "adapter_lock.h"
#include "lock_holder.h"
#include "registry_fixture.h"
#include "temp_dir.h"
#include "veth_link.h"

#include "linnet.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace cardlinktest {
namespace {

using Clock = std::chrono::steady_clock;

// A child answers through a pipe: empty when all held, else what failed.
std::string InChild(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return "pipe";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        const std::string why = body();
        [[maybe_unused]] const ssize_t n = write(pipeFds[1], why.data(), why.size());
        _exit(why.empty() ? 0 : 1);
    }
    close(pipeFds[1]);
    std::string why;
    char buf[256];
    ssize_t n = 0;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) {
        why.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        return "the process died of signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    }
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && why.empty())) {
        return "the process failed without a reason";
    }
    return why;
}

// The body runs with a /run/lock of its own (a fresh sticky tmpfs, as at boot).
std::string WithPrivateRunLock(const std::function<std::string()>& body) {
    return InChild([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run/lock", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
            return std::string("private /run/lock: ") + std::strerror(errno);
        }
        return body();
    });
}

// A uid no account uses: an ordinary user as far as the kernel goes.
uid_t OtherUser() {
    for (uid_t uid = 61000 + static_cast<uid_t>(getpid() % 1000);; ++uid) {
        if (getpwuid(uid) == nullptr) {
            return uid;
        }
    }
}

// Runs act as that user (no groups, no capabilities); true when it succeeded.
bool AsOtherUser(const std::function<bool()>& act) {
    const uid_t uid = OtherUser();
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            _exit(2);
        }
        _exit(act() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WriteGarbage(const char* path) {
    const int fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    const uint8_t garbage[4] = {0xfe, 0, 0, 0};
    const bool ok = fd >= 0 && pwrite(fd, garbage, sizeof garbage, 0) == 4;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

bool Precreate(const char* path, mode_t mode, bool garbage) {
    const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    fchmod(fd, mode);
    const bool ok = ftruncate(fd, 4096) == 0;
    close(fd);
    return ok && (!garbage || WriteGarbage(path));
}

enum class Act { Nothing, Truncate, Garbage, Precreate0600, PrecreateGarbage, Symlink, Fifo };

bool Attack(Act act, const char* path) {
    switch (act) {
    case Act::Nothing:
        return true;
    case Act::Truncate:
        return truncate(path, 0) == 0;
    case Act::Garbage:
        return WriteGarbage(path);
    case Act::Precreate0600:
        return Precreate(path, 0600, false);
    case Act::PrecreateGarbage:
        return Precreate(path, 0666, true);
    case Act::Symlink: {
        const std::string target = std::string(path) + ".target";
        return Precreate(target.c_str(), 0666, false) && symlink(target.c_str(), path) == 0;
    }
    case Act::Fifo:
        return mkfifo(path, 0666) == 0;
    }
    return false;
}

// A stalled call waits out the lock's 1000 ms; a loaded machine may preempt
// a call for tens of ms.
constexpr std::chrono::milliseconds kNotStalled(500);

// Sends `calls` frames on port 0; empty when each answered 0 within limit.
std::string SendsGoThrough(int calls, std::chrono::milliseconds limit) {
    const uint8_t byte = 's';
    for (int call = 0; call < calls; ++call) {
        const auto start = Clock::now();
        const int32_t result = Send(0, &byte, 1);
        const auto took = Clock::now() - start;
        if (result != 0 || took > limit) {
            return "call " + std::to_string(call) + " answered " + std::to_string(result) +
                   " after " +
                   std::to_string(
                       std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                   " ms";
        }
    }
    return {};
}

class LockThreatTest : public RegistryTest {
protected:
    void SetUp() override {
        if (!testsupport::RunningAsRoot()) {
            GTEST_SKIP() << "needs root: private mount namespaces and another user";
        }
        struct stat st {};
        if (stat("/run/lock", &st) != 0) {
            GTEST_SKIP() << "no /run/lock to shadow";
        }
        RegistryTest::SetUp();
        ASSERT_NE(Announce(0, kCardA, 2), nullptr);
        ASSERT_NE(Announce(1, kCardB, 2), nullptr);
        for (int i = 0; i < 2; ++i) {
            std::strcpy(linnet::g_adapters[i].deviceName, "lo");
        }
    }
};

TEST_F(LockThreatTest, AnotherUserCannotCrashOrStallASenderThroughTheLockFile) {
    struct Case {
        const char* name;
        Act before; // by the other user, before the sender's first call
        Act after;  // by the other user, after it
    };
    const Case cases[] = {
        {"truncated under the sender", Act::Nothing, Act::Truncate},
        {"garbage written into the lock word", Act::Nothing, Act::Garbage},
        {"pre-created 0600 by the other user, then truncated", Act::Precreate0600, Act::Truncate},
        {"pre-created holding a garbage word", Act::PrecreateGarbage, Act::Garbage},
        {"a symbolic link in its place", Act::Symlink, Act::Nothing},
        {"a FIFO in its place", Act::Fifo, Act::Nothing},
    };
    for (const Case& c : cases) {
        const std::string why = WithPrivateRunLock([&]() -> std::string {
            linnet::NameAdapterLock(linnet::g_adapters[0]);
            const std::string path = linnet::g_adapters[0].lockFile.Path();
            if (!AsOtherUser([&] { return Attack(c.before, path.c_str()); })) {
                return "the other user could not prepare the case";
            }
            std::string failed = SendsGoThrough(1, kNotStalled);
            AsOtherUser([&] { return Attack(c.after, path.c_str()); });
            if (failed.empty()) {
                failed = SendsGoThrough(50, kNotStalled);
            }
            return failed;
        });
        EXPECT_EQ(why, "") << c.name;
    }
}

// Processes that keep the lock file open: any number of them, beyond any
// fixed table of slots.
pid_t StayingUser(const std::string& path) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        static linnet::LockFile lock;
        lock.SetPath(path.c_str());
        if (lock.Acquire(Clock::now() + std::chrono::seconds(5)) !=
            linnet::LockFile::Result::Locked) {
            _exit(1);
        }
        lock.Release();
        [[maybe_unused]] const ssize_t n = write(ready[1], "r", 1);
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char c = 0;
    const bool ok = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return ok ? pid : -1;
}

TEST(LockCrowdTest, AHolderKilledAmongSeventyProcessesIsSeenAtOnce) {
    testsupport::TempDir dir("linnet-crowd");
    ASSERT_FALSE(dir.path.empty());
    const std::string path = (dir.path / "adapter.lock").string();
    std::vector<pid_t> crowd;
    for (int i = 0; i < 69; ++i) {
        const pid_t pid = StayingUser(path);
        if (pid < 0) {
            break;
        }
        crowd.push_back(pid);
    }
    EXPECT_EQ(crowd.size(), 69u);
    testsupport::LockHolder holder;
    ASSERT_TRUE(holder.Start(path)) << "the seventieth process takes the lock";
    holder.Kill();
    // This process joins after the death: its wait must see it.
    linnet::LockFile lock;
    lock.SetPath(path.c_str());
    auto longest = Clock::duration::zero();
    int refused = 0;
    for (int call = 0; call < 50; ++call) {
        const auto start = Clock::now();
        if (lock.Acquire(start + std::chrono::seconds(1)) == linnet::LockFile::Result::Locked) {
            lock.Release();
        } else {
            ++refused;
        }
        longest = std::max(longest, Clock::now() - start);
        if (refused != 0) {
            break;
        }
    }
    for (pid_t pid : crowd) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(refused, 0);
    EXPECT_LT(longest, std::chrono::milliseconds(100));
}

// A child holding the lock of this process's adapter `adapter` until it is
// killed; with ownNamespace, from a network namespace of its own.
struct Holder {
    pid_t pid = -1;
    bool held = false;
};
Holder ForkHolder(int adapter, bool ownNamespace) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (ownNamespace && unshare(CLONE_NEWNET) != 0) {
            _exit(1);
        }
        linnet::NameAdapterLock(linnet::g_adapters[adapter]);
        linnet::AdapterLockGuard guard(linnet::g_adapters[adapter]);
        [[maybe_unused]] const ssize_t n = write(ready[1], guard.Held() ? "h" : "n", 1);
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char c = 0;
    const bool held = pid > 0 && read(ready[0], &c, 1) == 1 && c == 'h';
    close(ready[0]);
    return {pid, held};
}

TEST_F(LockThreatTest, AStoppedHolderInAnotherNetworkNamespaceCostsNothing) {
    const std::string why = WithPrivateRunLock([&]() -> std::string {
        // Its own namespace, whose loopback has the same index as ours.
        const Holder holder = ForkHolder(0, true);
        if (holder.pid <= 0) {
            return "cannot start the holder";
        }
        kill(holder.pid, SIGSTOP);
        linnet::NameAdapterLock(linnet::g_adapters[0]);
        std::string failed = holder.held ? SendsGoThrough(20, kNotStalled)
                                         : "the holder in the other namespace got no lock";
        kill(holder.pid, SIGKILL);
        waitpid(holder.pid, nullptr, 0);
        return failed;
    });
    EXPECT_EQ(why, "");
}

// The place of an adapter in libpcap's list moves with its link state, so
// two processes may see one adapter at different places: here adapter 1 of
// a child and adapter 0 of this process are the same device.
TEST_F(LockThreatTest, OneDeviceAtDifferentPlacesInTheListIsOneLock) {
    const std::string why = WithPrivateRunLock([&]() -> std::string {
        const Holder holder = ForkHolder(1, false);
        if (holder.pid <= 0) {
            return "cannot start the holder";
        }
        linnet::NameAdapterLock(linnet::g_adapters[0]);
        const uint8_t byte = 'x';
        const int32_t result = Send(0, &byte, 1);
        kill(holder.pid, SIGKILL);
        waitpid(holder.pid, nullptr, 0);
        if (!holder.held) {
            return "the child got no lock";
        }
        if (result != LINNET_NOT_SENT) {
            return "sent while the other process held the adapter: answered " +
                   std::to_string(result);
        }
        // Its holder gone, the adapter is free again.
        return SendsGoThrough(5, kNotStalled);
    });
    EXPECT_EQ(why, "");
}

} // namespace
} // namespace cardlinktest
