// SPDX-License-Identifier: MIT
// The network library is bound from the executable's folder or the system
// library path, never from the current directory: a libQORnet.so (and a
// libQORnet4xxx.so) planted there must not even be loaded. The loader's
// search path is fixed when a process starts, so each case runs the start-up
// in a child process (this executable again) with its own LD_LIBRARY_PATH,
// in a current directory that holds the planted files.
#include "CaddisApp.h"
#include "NetLibrary.h"
#include "temp_dir.h"

#include "platform/DynamicLibrary.h"
#include "platform/MessageReporter.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kChildVariable = "CADDIS_PLANTED_CHILD";

// Start-up without the modal loop: notes whether the dialog would have run.
class StartupProbe : public CCaddisApp {
public:
    bool dialogRan = false;
    fs::path boundFrom;

protected:
    void RunMainDialog() override {
        dialogRan = true;
        boundFrom = plat::ModulePath(g_netLibrary);
    }
};

using testsupport::TempDir;

// Runs the child case of this executable in `cwd` with LD_LIBRARY_PATH set
// (or unset when null); returns its exit status.
int RunChild(const fs::path& cwd, const char* libraryPath, const fs::path& marker,
             const fs::path& appDir, const fs::path& expectFrom = {}) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) {
            _exit(90);
        }
        if (libraryPath != nullptr) {
            setenv("LD_LIBRARY_PATH", libraryPath, 1);
        } else {
            unsetenv("LD_LIBRARY_PATH");
        }
        setenv(kChildVariable, appDir.c_str(), 1);
        setenv("PLANTED_MARKER", marker.c_str(), 1);
        if (!expectFrom.empty()) {
            setenv("PLANTED_EXPECT", expectFrom.c_str(), 1);
        }
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        execl(self.c_str(), self.c_str(), nullptr);
        _exit(91);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Bound from a folder that is neither the current directory (or below it)
// nor the executable's: one of the system's.
bool BoundFromTheSystem(const fs::path& file, const fs::path& appDir) {
    if (file.empty()) {
        return false;
    }
    const fs::path folder = fs::weakly_canonical(fs::absolute(file)).parent_path();
    const std::string cwd = fs::weakly_canonical(fs::current_path()).string();
    return folder != fs::weakly_canonical(appDir) && folder.string() != cwd &&
           folder.string().rfind(cwd + "/", 0) != 0;
}

// The child: the program's own start-up with its real search order. Exit
// status 0 when no library was bound and the one message says so (or one was
// bound from outside the current directory, where caddis is installed), or, with
// $PLANTED_EXPECT naming a folder, when the library was bound from there
// without a message.
int RunChildStartup(const char* appDir) {
    plat::SetApplicationDirectoryForTesting(appDir);
    plat::RecordingReporter reporter;
    plat::ScopedReporter scoped(reporter);
    StartupProbe app;
    app.InitInstance();
    const std::vector<std::string> texts = reporter.Texts();
    if (const char* expected = std::getenv("PLANTED_EXPECT")) {
        if (app.dialogRan && texts.empty() && app.boundFrom.parent_path() == fs::path(expected)) {
            return 0;
        }
        std::fprintf(stderr, "child: bound from \"%s\"\n", app.boundFrom.c_str());
    } else if (!app.dialogRan && texts == std::vector<std::string>{"没有找到QOR函数库！"}) {
        return 0;
    } else if (app.dialogRan && texts.empty() && BoundFromTheSystem(app.boundFrom, appDir)) {
        // caddis is installed on this machine: its library is bound from the
        // system's folders, which is as it should be.
        return 0;
    }
    std::fprintf(stderr, "child: dialog %s, %zu messages%s%s\n", app.dialogRan ? "ran" : "not run",
                 texts.size(),
                 texts.empty() ? "" : ", first: ", texts.empty() ? "" : texts[0].c_str());
    return 1;
}

} // namespace

TEST(PlantedLibrary, ALibraryInTheCurrentDirectoryIsNeverLoaded) {
    TempDir cwd;
    TempDir app; // the executable's folder, without any network library
    ASSERT_FALSE(cwd.path.empty());
    ASSERT_FALSE(app.path.empty());
    for (const char* name : {"libQORnet.so", "libQORnet4xxx.so"}) {
        fs::copy_file(PLANTED_QORNET_PATH, cwd.path / name);
        fs::create_directories(cwd.path / "lib");
        fs::copy_file(PLANTED_QORNET_PATH, cwd.path / "lib" / name);
    }
    // An empty entry in LD_LIBRARY_PATH (often left by
    // "LD_LIBRARY_PATH=$LD_LIBRARY_PATH:/opt/x" when it was unset) and a
    // relative entry are read by the loader against the current directory.
    struct Case {
        const char* name;
        const char* libraryPath; // null: unset
    };
    const Case cases[] = {
        {"unset", nullptr},
        {"empty", ""},
        {"empty entry first", ":/nonexistent-h8"},
        {"empty entry between", "/nonexistent-h8::/usr/lib"},
        {"dot", "."},
        {"relative folder", "lib"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path marker = cwd.path / "betrayed";
        fs::remove(marker);
        EXPECT_EQ(RunChild(cwd.path, c.libraryPath, marker, app.path), 0)
            << "the child's start-up went wrong (see its output above)";
        EXPECT_FALSE(fs::exists(marker)) << "the planted library was loaded";
    }

    // The same file in the executable's folder is found: the child fails
    // then, which shows the planted copy would have been loadable.
    fs::copy_file(PLANTED_QORNET_PATH, app.path / "libQORnet.so");
    const fs::path marker = cwd.path / "betrayed";
    fs::remove(marker);
    EXPECT_NE(RunChild(cwd.path, nullptr, marker, app.path), 0);
    EXPECT_TRUE(fs::exists(marker));
}

// An untrusted entry (empty, "." or relative) that holds the file is skipped:
// the search goes on to the next entries, and the planted copy is never
// loaded.
TEST(PlantedLibrary, AnUntrustedEntryIsSkippedAndTheSearchGoesOn) {
    TempDir cwd;
    TempDir app;
    TempDir good; // an absolute folder with a complete library
    ASSERT_FALSE(cwd.path.empty());
    ASSERT_FALSE(app.path.empty());
    ASSERT_FALSE(good.path.empty());
    fs::create_directories(cwd.path / "lib");
    for (const char* name : {"libQORnet.so", "libQORnet4xxx.so"}) {
        fs::copy_file(PLANTED_QORNET_PATH, cwd.path / name);
        fs::copy_file(PLANTED_QORNET_PATH, cwd.path / "lib" / name);
    }
    fs::copy_file(QOR_STUB_COMPLETE_PATH, good.path / "libQORnet.so");
    const std::string path = good.path.string();
    const std::string cases[] = {":" + path, ".:" + path, "lib:" + path, "lib::.:" + path};
    for (const std::string& libraryPath : cases) {
        SCOPED_TRACE(libraryPath);
        const fs::path marker = cwd.path / "betrayed";
        fs::remove(marker);
        EXPECT_EQ(RunChild(cwd.path, libraryPath.c_str(), marker, app.path, good.path), 0)
            << "the library was not bound from the trusted folder (see the child's output)";
        EXPECT_FALSE(fs::exists(marker)) << "the planted library was loaded";
    }
}

int main(int argc, char** argv) {
    if (const char* appDir = std::getenv(kChildVariable)) {
        return RunChildStartup(appDir);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
