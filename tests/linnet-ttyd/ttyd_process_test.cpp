// SPDX-License-Identifier: MIT
// linnet-ttyd as a program: what it answers to bad input and to folders it
// must not use, one daemon per folder, and a clean end. No card is needed.
#include "argv.h"
#include "ttyd_runner.h"
#include "veth_link.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace testsupport;
using namespace ttydtest;

namespace {

struct Result {
    int status = -1;
    std::string err;
};

// Runs linnet-ttyd to its end with a bound; returns its status and stderr.
Result RunTtyd(const std::vector<std::string>& args) {
    char tmpl[] = "/tmp/ttyd-err-XXXXXX";
    const int errFd = mkstemp(tmpl);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(errFd, 2);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<std::string> all = {LINNET_TTYD_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv = testsupport::ArgvOf(all);
        alarm(10);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(errFd);
    Result r;
    r.status = WaitChild(pid);
    r.err = ReadFile(tmpl);
    unlink(tmpl);
    return r;
}

class TtydProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ttyd-proc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_tmp = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_tmp); }
    std::string m_tmp;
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

    const Result shown = RunTtyd({"--status", "--dir", dir});
    EXPECT_EQ(shown.status, 0) << shown.err;

    std::chrono::milliseconds took{};
    const int status = first->Stop(&took);
    EXPECT_TRUE(EndedCleanly(status, first->Log()));
    EXPECT_LT(took.count(), 1000);
    EXPECT_FALSE(std::filesystem::exists(dir));
    const Result none = RunTtyd({"--status", "--dir", dir});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no linnet-ttyd is running in " + dir), std::string::npos) << none.err;
}
