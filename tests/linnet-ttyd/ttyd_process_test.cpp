// SPDX-License-Identifier: MIT
// linnet-ttyd as a program: what it answers to bad input and to folders it
// must not use, one daemon per folder, and a clean end. No card is needed.
#include "argv.h"
#include "temp_dir.h"
#include "ttyd_runner.h"
#include "veth_link.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace testsupport;
using namespace ttydtest;

namespace {

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs linnet-ttyd to its end with a bound, with `env` ("NAME=value") added
// to its environment and, unless `as` is empty, with `as` before it (setpriv
// and its options, say); returns its status, stdout and stderr.
Result RunTtyd(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               const std::vector<std::string>& as = {}) {
    char errName[] = "/tmp/ttyd-err-XXXXXX";
    char outName[] = "/tmp/ttyd-out-XXXXXX";
    const int errFd = mkstemp(errName);
    const int outFd = mkstemp(outName);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(errFd, 2);
        dup2(outFd, 1);
        for (const std::string& e : env) {
            putenv(const_cast<char*>(e.c_str()));
        }
        std::vector<std::string> all = as;
        all.push_back(LINNET_TTYD_PATH);
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv = testsupport::ArgvOf(all);
        alarm(10);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(errFd);
    close(outFd);
    Result r;
    r.status = WaitChild(pid);
    r.err = ReadFile(errName);
    r.out = ReadFile(outName);
    unlink(errName);
    unlink(outName);
    return r;
}

class TtydProcess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(m_tmp.empty()); }
    testsupport::TempDir m_scratch{"ttyd-proc"};
    std::string m_tmp = m_scratch.path.string();
};

} // namespace

TEST_F(TtydProcess, BadInputGetsOneLineAndStatusTwoAndChangesNothing) {
    const std::string dir = m_tmp + "/run";
    const std::string conf = m_tmp + "/bad.conf";
    std::ofstream(conf) << "# fine\nrs485 port1\nrs485 port1 oops\n";
    const std::string fifo = m_tmp + "/fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string nul = m_tmp + "/nul.conf";
    std::ofstream(nul) << std::string("group dial\0out\n", 15);
    const std::string bogus = m_tmp + "/bogus.conf";
    std::ofstream(bogus) << "bogus line here\n";
    const std::string big = m_tmp + "/big.conf";
    std::ofstream(big) << std::string(3 << 20, '#');
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--dir", dir, "--colour"}, "linnet-ttyd: unknown option '--colour'"},
        {{"--dir", dir, "--rs485", "7x"}, "'7x' is not a port"},
        {{"--dir", dir, "--config", conf}, conf + ": line 3: rs485: 'oops' is not a port"},
        {{"--dir", dir, "--config", fifo}, fifo + ": is a FIFO, not a regular file"},
        {{"--dir", dir, "--config", "/dev/zero"}, "/dev/zero: is a device or socket"},
        {{"--dir", dir, "--config", m_tmp}, m_tmp + ": is a directory"},
        {{"--dir", dir, "--config", nul}, nul + ": line 1: control character 0x00 at column 11"},
        {{"--dir", dir, "--config", bogus}, bogus + ": line 1: unknown setting 'bogus'"},
        {{"--dir", dir, "--config", big}, big + ": is larger than 1 MiB"},
        {{"--dir", dir, "--config", m_tmp + "/absent.conf"},
         m_tmp + "/absent.conf: No such file or directory"},
        {{"--dir", dir, "--config", "/dev/null", "--group", "no-such-group-x"},
         "unknown group 'no-such-group-x'"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const Result r = RunTtyd(c.args);
        // Far from the 10 s alarm that ends a daemon that hangs on its file;
        // a sanitizer build on a loaded machine takes a second to start.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.says;
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(TtydProcess, RefusesAFolderItMayNotUse) {
    if (!RunningAsRoot()) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    const std::string open = m_tmp + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const std::string foreign = m_tmp + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0755), 0);
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const std::string real = m_tmp + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    const std::string planted = m_tmp + "/planted";
    ASSERT_EQ(symlink(real.c_str(), planted.c_str()), 0);
    const std::string file = m_tmp + "/file";
    std::ofstream(file) << "x";
    const struct {
        std::string dir, says;
    } cases[] = {
        {open, open + " is writable by others"},
        {foreign, foreign + " is not owned by this user"},
        {planted, planted + " is a symbolic link; refusing"},
        {file + "/run", "cannot create " + file + "/run"},
    };
    for (const auto& c : cases) {
        const Result r = RunTtyd({"--dir", c.dir, "--config", "/dev/null"});
        EXPECT_EQ(r.status, 2) << c.dir;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    for (const std::string& d : {open, foreign, real}) {
        EXPECT_TRUE(std::filesystem::is_empty(d)) << d;
    }
}

TEST_F(TtydProcess, OneDaemonPerFolderAndACleanEnd) {
    const std::string dir = m_tmp + "/run";
    // Left by a daemon that did not end cleanly: replaced, never followed.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(symlink("/etc/hostname", (dir + "/port0").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/02:ca:dd:15:00:00").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/etc/passwd", (dir + "/02:ca:dd:15:00:00/port1").c_str()), 0);
    std::string why;
    auto first = Daemon::Start(nullptr, dir, {"--config", "/dev/null"}, &why);
    ASSERT_NE(first, nullptr) << why;
    struct stat st {};
    EXPECT_NE(lstat((dir + "/port0").c_str(), &st), 0);
    EXPECT_FALSE(std::filesystem::exists(dir + "/02:ca:dd:15:00:00"));
    EXPECT_EQ(stat("/etc/hostname", &st), 0);

    const Result second = RunTtyd({"--dir", dir, "--config", "/dev/null"});
    EXPECT_EQ(second.status, 2);
    EXPECT_NE(second.err.find("linnet-ttyd: " + dir + " is in use by another linnet-ttyd (pid " +
                              std::to_string(first->Pid()) + ")"),
              std::string::npos)
        << second.err;
    EXPECT_FALSE(first->Exited(100));
    EXPECT_TRUE(std::filesystem::exists(dir + "/status"));

    // The status file as it is, without the card link library: the dynamic
    // loader's own record of what it loaded names no liblinnet.
    const Result shown = RunTtyd({"--status", "--dir", dir}, {"LD_DEBUG=files"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, first->Status());
    EXPECT_NE(shown.err.find("file="), std::string::npos) << "no record of the loader";
    const size_t named = shown.err.find("liblinnet");
    EXPECT_EQ(named, std::string::npos) << shown.err.substr(shown.err.rfind('\n', named) + 1, 200);

    // Nothing on its way: the stop takes little of the daemon's own time; the
    // wall clock, which a loaded machine stretches, only has to stay well
    // short of the 12 s bound for bytes still on their way.
    std::chrono::milliseconds took{};
    double cpu = 0;
    const int status = first->Stop(&took, &cpu);
    EXPECT_TRUE(EndedCleanly(status, first->Log()));
    EXPECT_LT(cpu, 1.0) << took.count() << " ms in all";
    EXPECT_LT(took.count(), 10000) << cpu << " s of processor time";
    EXPECT_FALSE(std::filesystem::exists(dir));
    const Result none = RunTtyd({"--status", "--dir", dir});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no linnet-ttyd is running in " + dir), std::string::npos) << none.err;
}

namespace {

// An unprivileged user made for a test and removed after it.
class ScratchUser {
public:
    ScratchUser() : m_name("ttydt" + std::to_string(getpid())) {
        const std::string add = "useradd --system --no-create-home --shell /usr/sbin/nologin " +
                                m_name + " 2>/dev/null";
        if (std::system(add.c_str()) == 0) {
            if (const passwd* pw = getpwnam(m_name.c_str())) {
                m_uid = pw->pw_uid;
                m_gid = pw->pw_gid;
            }
        }
    }
    ~ScratchUser() {
        if (m_uid != static_cast<uid_t>(-1)) {
            if (std::system(("userdel " + m_name + " 2>/dev/null").c_str()) != 0) {
                std::fprintf(stderr, "could not remove the scratch user %s\n", m_name.c_str());
            }
        }
    }
    bool Made() const { return m_uid != static_cast<uid_t>(-1); }
    // setpriv and its options: what follows runs as this user alone.
    std::vector<std::string> As() const {
        return {"setpriv", "--reuid=" + std::to_string(m_uid), "--regid=" + std::to_string(m_gid),
                "--clear-groups", "--inh-caps=-all"};
    }

private:
    std::string m_name;
    uid_t m_uid = static_cast<uid_t>(-1);
    gid_t m_gid = static_cast<gid_t>(-1);
};

// Whether the kernel lists an flock held by `pid`.
bool HoldsFlock(pid_t pid) {
    std::istringstream locks(ReadFile("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream f(line);
        std::string id, kind, mode, access, owner;
        f >> id >> kind >> mode >> access >> owner;
        if (kind == "FLOCK" && owner == std::to_string(pid)) {
            return true;
        }
    }
    return false;
}

} // namespace

// Another user can read what the daemon shows, but cannot lock anything of
// it: a daemon killed outright, a user who then locks every file it left
// (shared, as a reader would), and the next daemon still starts.
TEST_F(TtydProcess, AnotherUserCannotKeepTheNextDaemonFromStarting) {
    if (!RunningAsRoot()) {
        GTEST_SKIP() << "needs root to make a user";
    }
    ScratchUser user;
    ASSERT_TRUE(user.Made()) << "useradd failed";
    ASSERT_EQ(chmod(m_tmp.c_str(), 0755), 0);
    const std::string dir = m_tmp + "/run";
    std::string why;
    auto killed = Daemon::Start(nullptr, dir, {"--config", "/dev/null"}, &why);
    ASSERT_NE(killed, nullptr) << why;
    kill(killed->Pid(), SIGKILL);
    killed->Exited(5000);

    std::vector<pid_t> holders;
    size_t held = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::vector<std::string> argv = user.As();
        for (const std::string& a :
             {std::string("flock"), std::string("--shared"), std::string("--nonblock"),
              std::string("--no-fork"), entry.path().string(), std::string("sleep"),
              std::string("30")}) {
            argv.push_back(a);
        }
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            std::vector<char*> args = testsupport::ArgvOf(argv);
            execvp(args[0], args.data());
            _exit(127);
        }
        // Either the lock shows or the user could not take it.
        int status = 0;
        const bool took =
            WaitUntil([&] { return HoldsFlock(pid) || waitpid(pid, &status, WNOHANG) == pid; },
                      3000) &&
            HoldsFlock(pid);
        if (took) {
            holders.push_back(pid);
            ++held;
        }
    }
    EXPECT_GT(held, 0u) << "the user could lock nothing: the case is not what it claims";
    // The killed daemon's status is no sign of the next one.
    unlink((dir + "/status").c_str());

    auto next = Daemon::Start(nullptr, dir, {"--config", "/dev/null"}, &why);
    EXPECT_NE(next, nullptr) << why;
    if (next) {
        EXPECT_FALSE(next->Exited(300)) << next->Log();
        // The status stays readable by all, and `--status` answers that user.
        const Result shown = RunTtyd({"--status", "--dir", dir}, {}, user.As());
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.out, next->Status());
        EXPECT_TRUE(EndedCleanly(next->Stop(), next->Log()));
    }
    for (pid_t pid : holders) {
        kill(pid, SIGTERM);
        WaitChild(pid);
    }
}
