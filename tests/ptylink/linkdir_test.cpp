// SPDX-License-Identifier: MIT
// The folder of device links: made readable by all, refused when it is not
// ours alone, links replaced without following and withdrawn only when ours.
#include "linkdir.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// A scratch folder, removed with everything in it.
struct Scratch {
    testsupport::TempDir dir{"linkdir-test"};
    std::string path = dir.path.string();
    // Joins with a single slash and no normalising, so s / "a/b" names a nested path and s / "pub"
    // + "/" + name builds one by plain concatenation.
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Returns the link's target text, or an empty string if readlink fails; a target longer than 255
// bytes would come back cut.
std::string LinkTarget(const std::string& path) {
    char buf[256] = {};
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

} // namespace

TEST(LinkDir, CreatesTheFolderReadableByAllWhateverTheUmask) {
    Scratch s;
    ASSERT_FALSE(s.path.empty());
    // With umask 077, folders made by a plain mkdir would come out 0700; both the intermediate
    // folder and the last one must still end up 0755. The old umask is restored before any ASSERT
    // can return from the test.
    const mode_t old = umask(077);
    ptylink::LinkDir d;
    std::string why;
    const bool opened = d.Open(s / "a/b", &why);
    umask(old);
    ASSERT_TRUE(opened) << why;
    for (const char* part : {"a", "a/b"}) {
        struct stat st {};
        ASSERT_EQ(lstat((s / part).c_str(), &st), 0) << part;
        // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
        // sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << part;
    }
    ASSERT_TRUE(d.Publish("tty0", "/dev/pts/77", &why)) << why;
    EXPECT_EQ(LinkTarget(s / "a/b/tty0"), "/dev/pts/77");
}

TEST(LinkDir, ReplacesWhatWasPlantedWithoutFollowingIt) {
    Scratch s;
    const std::string victim = s / "victim";
    { std::ofstream(victim) << "keep"; }
    ASSERT_EQ(mkdir((s / "pub").c_str(), 0755), 0);
    // Before Open the folder holds a symlink pointing at victim and a regular file; Publish must
    // replace both, and victim still reading "keep" shows the symlink was not followed.
    ASSERT_EQ(symlink(victim.c_str(), (s / "pub/link").c_str()), 0);
    { std::ofstream(s / "pub/file") << "planted"; }
    ptylink::LinkDir d;
    std::string why;
    ASSERT_TRUE(d.Open(s / "pub", &why)) << why;
    for (const char* name : {"link", "file", "fresh"}) {
        ASSERT_TRUE(d.Publish(name, "/dev/pts/5", &why)) << name << ": " << why;
        EXPECT_EQ(LinkTarget(s / "pub" + "/" + name), "/dev/pts/5") << name;
    }
    std::ifstream in(victim);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
    // Nothing is left under a private name.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(s / "pub")) {
        ++entries;
    }
    // Three entries are exactly the three published names.
    EXPECT_EQ(entries, 3u);
}

TEST(LinkDir, RefusesAFolderThatIsNotOursAlone) {
    Scratch s;
    ASSERT_EQ(mkdir((s / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink((s / "real").c_str(), (s / "planted").c_str()), 0);
    for (const auto& [name, mode] :
         {std::pair<const char*, mode_t>{"group", 0775}, {"other", 0757}}) {
        ASSERT_EQ(mkdir((s / name).c_str(), mode), 0);
        // chmod follows mkdir because mkdir's mode passes through the umask, which would strip the
        // group- or other-write bit being tested.
        ASSERT_EQ(chmod((s / name).c_str(), mode), 0);
    }
    std::vector<std::string> refused = {"planted", "group", "other"};
    // Giving the folder to uid 65534 needs chown rights, so that case only runs as root.
    if (geteuid() == 0) {
        ASSERT_EQ(mkdir((s / "foreign").c_str(), 0755), 0);
        ASSERT_EQ(chown((s / "foreign").c_str(), 65534, 65534), 0);
        refused.push_back("foreign");
    }
    for (const std::string& name : refused) {
        ptylink::LinkDir d;
        std::string why;
        EXPECT_FALSE(d.Open(s / name, &why)) << name;
        EXPECT_NE(why.find(s / name), std::string::npos) << why;
        // Publish after a refused Open also fails rather than writing into the folder.
        EXPECT_FALSE(d.Publish("tty0", "/dev/pts/1", &why)) << name;
        d.Close();
        // A refused folder is left as it was, not removed.
        EXPECT_EQ(access((s / name).c_str(), F_OK), 0) << name;
    }
    struct stat st {};
    // No tty0 under real shows nothing reached it through the planted symlink.
    EXPECT_NE(lstat((s / "real/tty0").c_str(), &st), 0);
}

TEST(LinkDir, WithdrawsOnlyItsOwnLinksAndNamesStayInTheFolder) {
    Scratch s;
    ptylink::LinkDir d;
    std::string why;
    ASSERT_TRUE(d.Open(s / "pub", &why)) << why;
    for (const char* bad : {"", ".", "..", "../escape", "a/b"}) {
        EXPECT_FALSE(d.Publish(bad, "/dev/pts/1", &why)) << bad;
    }
    // The rejected names include a path climbing out of the folder; nothing was created beside it.
    EXPECT_NE(access((s / "escape").c_str(), F_OK), 0);
    ASSERT_TRUE(d.Publish("mine", "/dev/pts/1", &why)) << why;
    ASSERT_TRUE(d.Publish("taken", "/dev/pts/2", &why)) << why;
    // Another process has put its own line under the second name since.
    ASSERT_EQ(unlink((s / "pub/taken").c_str()), 0);
    ASSERT_EQ(symlink("/dev/pts/9", (s / "pub/taken").c_str()), 0);
    // Withdraw is given the target it published; "taken" now points elsewhere, so it is left alone
    // while "mine" is removed.
    d.Withdraw("mine", "/dev/pts/1");
    d.Withdraw("taken", "/dev/pts/2");
    struct stat st {};
    EXPECT_NE(lstat((s / "pub/mine").c_str(), &st), 0);
    EXPECT_EQ(LinkTarget(s / "pub/taken"), "/dev/pts/9");
    d.Close(); // not empty: stays
    EXPECT_EQ(access((s / "pub").c_str(), F_OK), 0);

    // Removing the other link lets the folder become empty; the same LinkDir is opened again after
    // Close.
    ASSERT_EQ(unlink((s / "pub/taken").c_str()), 0);
    ASSERT_TRUE(d.Open(s / "pub", &why)) << why;
    ASSERT_TRUE(d.Publish("mine", "/dev/pts/1", &why)) << why;
    d.Withdraw("mine", "/dev/pts/1");
    d.Close(); // empty: removed
    EXPECT_NE(access((s / "pub").c_str(), F_OK), 0);
}
