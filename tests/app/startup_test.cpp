// SPDX-License-Identifier: MIT
// Start-up: which library file is bound, and the exact messages, their order
// and count, with small network libraries built for the purpose.
#include "CaddisApp.h"
#include "NetLibrary.h"
#include "platform/DynamicLibrary.h"
#include "platform/MessageReporter.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Stub names one build of the stub library; None means the case places no file under that name.
enum class Stub { None, Complete, NoSetParam32, NoGetParamBit, NoGetUartData };

// Maps a Stub to the build path macro the test is compiled with. None gives an empty path, but
// Place returns before asking for it.
fs::path StubFile(Stub stub) {
    switch (stub) {
    case Stub::Complete:
        return QOR_STUB_COMPLETE_PATH;
    case Stub::NoSetParam32:
        return QOR_STUB_NO_SETPARAM32_PATH;
    case Stub::NoGetParamBit:
        return QOR_STUB_NO_GETPARAMBIT_PATH;
    case Stub::NoGetUartData:
        return QOR_STUB_NO_GETUARTDATA_PATH;
    case Stub::None:
        break;
    }
    return {};
}

// Stands in for the modal dialog and records the start-up state at the moment it would run. Each
// case expects g_netLibrary to be null again after InitInstance, so the bound file and the 13
// pointers can only be checked from inside RunMainDialog.
class RecordingApp : public CCaddisApp {
public:
    int dialogRuns = 0;
    fs::path boundFile;
    bool allBound = false;

protected:
    void RunMainDialog() override {
        ++dialogRuns;
        boundFile = plat::ModulePath(g_netLibrary);
        allBound = g_QOR_FindNetCard && g_QOR_Open && g_QOR_Close && g_QOR_SetMulParam &&
                   g_QOR_SetParam16 && g_QOR_SetParam32 && g_QOR_SetParamBit && g_QOR_GetMulParam &&
                   g_QOR_GetParam16 && g_QOR_GetParam32 && g_QOR_GetParamBit &&
                   g_QOR_SendUartData && g_QOR_GetUartData;
    }
};

// A fresh application folder with only the library files a case places there.
class Sandbox {
public:
    // The load log variable must be set before any stub is loaded, because each stub's constructor
    // appends to that file. The function pointers are cleared so that nothing bound by an earlier
    // case or test is carried over.
    Sandbox() {
        // The failure is recorded but construction goes on, so the case itself then fails on the
        // empty folder.
        if (m_dir.empty())
            ADD_FAILURE() << "no temporary folder";
        m_loadLog = m_dir / "loads.txt";
        setenv("QOR_STUB_LOAD_LOG", m_loadLog.c_str(), 1);
        plat::SetApplicationDirectoryForTesting(m_dir);
        // Only the files each case places may answer.
        plat::SetSystemSearchForTesting(false);
        ResetNetFunctions();
    }
    // Undoes each setting of the constructor, so later tests in the same process search the usual
    // folders again and see no stale pointers.
    ~Sandbox() {
        plat::SetApplicationDirectoryForTesting({});
        plat::SetSystemSearchForTesting(true);
        unsetenv("QOR_STUB_LOAD_LOG");
        ResetNetFunctions();
    }
    // A copy would restore the global settings twice and share the one temporary folder, so
    // copying is not allowed.
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // std::filesystem::copy_file fails if the target already exists. Each case uses a fresh
    // Sandbox, so each name is placed at most once.
    void Place(Stub stub, const char* fileName) {
        if (stub == Stub::None)
            return;
        fs::copy_file(StubFile(stub), m_dir / fileName);
    }

    // Keeps only the file names, so the comparison does not depend on the temporary folder. If
    // nothing was loaded, the log does not exist and the result is empty.
    std::vector<std::string> LoadedFiles() const {
        std::vector<std::string> names;
        std::ifstream log(m_loadLog);
        for (std::string line; std::getline(log, line);)
            names.push_back(fs::path(line).filename().string());
        return names;
    }

private:
    // m_tmp is declared before m_dir, so it is built first and m_dir can copy its path. Swapping
    // the two members would read an unbuilt path.
    testsupport::TempDir m_tmp{"caddis-startup"};
    fs::path m_dir = m_tmp.path;
    fs::path m_loadLog;
};

struct StartupCase {
    const char* name;
    Stub first;  // libQORnet.so
    Stub second; // libQORnet4xxx.so
    std::vector<std::string> messages;
    const char* boundFile; // null: the dialog must not run
    std::vector<std::string> loads;
};

// The message that ends every case in which no library is bound.
const char* const kNotFound = "没有找到QOR函数库！";

// For example, "FirstCompleteSecondNeverLoaded" logs only libQORnet.so: once the first file binds,
// the fallback is never opened. In "FirstIncompleteFallbackComplete" the first file costs one
// message, then the fallback binds without the not-found message.
const StartupCase kCases[] = {
    {"OnlyFallbackPresentAndComplete",
     Stub::None,
     Stub::Complete,
     {},
     "libQORnet4xxx.so",
     {"libQORnet4xxx.so"}},
    {"FirstLacksSetParam32SecondAbsent",
     Stub::NoSetParam32,
     Stub::None,
     {"导入函数错误5！", kNotFound},
     nullptr,
     {"libQORnet.so"}},
    {"FirstCompleteSecondNeverLoaded",
     Stub::Complete,
     Stub::Complete,
     {},
     "libQORnet.so",
     {"libQORnet.so"}},
    {"BothLackGetUartData",
     Stub::NoGetUartData,
     Stub::NoGetUartData,
     {"导入函数QOR_GetUartData错误！", "导入函数QOR_GetUartData错误！", kNotFound},
     nullptr,
     {"libQORnet.so", "libQORnet4xxx.so"}},
    {"UnusedGetParamBitMissingStillRefused",
     Stub::NoGetParamBit,
     Stub::None,
     {"导入函数错误！", kNotFound},
     nullptr,
     {"libQORnet.so"}},
    {"NeitherPresent", Stub::None, Stub::None, {kNotFound}, nullptr, {}},
    {"FirstIncompleteFallbackComplete",
     Stub::NoGetParamBit,
     Stub::Complete,
     {"导入函数错误！"},
     "libQORnet4xxx.so",
     {"libQORnet.so", "libQORnet4xxx.so"}},
};

TEST(Startup, BindsTheRightFileWithExactMessages) {
    for (const StartupCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        sandbox.Place(c.first, "libQORnet.so");
        sandbox.Place(c.second, "libQORnet4xxx.so");

        plat::RecordingReporter reporter;
        plat::ScopedReporter scoped(reporter);
        RecordingApp app;
        // InitInstance returns false in every case, whether or not the dialog ran.
        EXPECT_FALSE(app.InitInstance());

        EXPECT_EQ(reporter.Texts(), c.messages);
        for (const auto& call : reporter.Calls()) {
            // Framework boxes: no owner, captioned with the executable's name.
            EXPECT_EQ(call.caption, plat::AppTitle());
            EXPECT_EQ(call.owner, nullptr);
        }
        // A null boundFile means no file was bound, so the dialog must not have run.
        if (c.boundFile) {
            EXPECT_EQ(app.dialogRuns, 1);
            EXPECT_EQ(app.boundFile.filename(), c.boundFile);
            EXPECT_TRUE(app.allBound);
        } else {
            EXPECT_EQ(app.dialogRuns, 0);
        }
        // Checked after start-up, so loads made by both attempts and their order are compared.
        EXPECT_EQ(sandbox.LoadedFiles(), c.loads);
        // Released at the end.
        EXPECT_EQ(g_netLibrary, nullptr);
    }
}

TEST(Startup, AppTitleIsTheExecutableName) {
    EXPECT_EQ(plat::AppTitle(), "app_startup_test");
}

// Only libQORnet.so is in the sandbox and the system search is off, so a non-null handle shows
// that file answers the name given.
TEST(Startup, ImportStopsAtFirstMissingExportAndKeepsEarlierPointers) {
    Sandbox sandbox;
    sandbox.Place(Stub::NoSetParam32, "libQORnet.so");
    plat::RecordingReporter reporter;
    plat::ScopedReporter scoped(reporter);
    g_netLibrary = plat::LoadLibraryByName("QORnet.dll");
    ASSERT_NE(g_netLibrary, nullptr);
    // The import stops at QOR_SetParam32. Pointers before it are set, and later ones keep the null
    // that Sandbox gave them.
    EXPECT_EQ(ImportNetFunctions(), 0);
    EXPECT_EQ(reporter.Texts(), std::vector<std::string>{"导入函数错误5！"});
    EXPECT_NE(g_QOR_FindNetCard, nullptr);
    EXPECT_NE(g_QOR_SetParam16, nullptr);
    EXPECT_EQ(g_QOR_SetParam32, nullptr);
    // Later pointers are not touched.
    EXPECT_EQ(g_QOR_GetUartData, nullptr);
    // Loaded by hand here rather than through InitInstance, so the library is released and the
    // handle cleared by hand.
    plat::FreeLibrary(g_netLibrary);
    g_netLibrary = nullptr;
}

// Both tables are cleared first, so only the fill's values can pass. 0xBEEF is planted to show
// that the fill leaves data words alone.
TEST(ParamTables, FilledBeforeAnyLibraryWithExactWords) {
    for (auto& r : g_uartSettings)
        r = ParamRecord{};
    for (auto& r : g_uartRxCount)
        r = ParamRecord{};
    // Data words hold what was last exchanged; the fill never touches them.
    g_uartSettings[5].data[0] = 0xBEEF;
    InitParamTables();
    const std::uint16_t addresses[] = {329, 331, 332, 334};
    const std::uint16_t words[] = {2, 1, 1, 1};
    // There are six groups of four records, and group n fills indexes 4n to 4n+3. For example,
    // n=1, r=0 is record 4: address 329, index 1, two words.
    for (int n = 0; n < 6; ++n) {
        for (int r = 0; r < 4; ++r) {
            const ParamRecord& record = g_uartSettings[4 * n + r];
            EXPECT_EQ(record.address, addresses[r]) << n << "," << r;
            EXPECT_EQ(record.index, n);
            EXPECT_EQ(record.wordCount, words[r]);
        }
        EXPECT_EQ(g_uartRxCount[n].address, 327);
        EXPECT_EQ(g_uartRxCount[n].index, n);
        EXPECT_EQ(g_uartRxCount[n].wordCount, 1);
    }
    EXPECT_EQ(g_uartSettings[5].data[0], 0xBEEF);
    // 14-byte records back to back, little-endian words at fixed offsets.
    static_assert(sizeof(g_uartRxCount) == 6 * 14);
    // Record 4 read as bytes: 329 = 0x0149 is stored as 0x49, 0x01 at offset 0. The index 1 is at
    // offset 2 and the word count 2 at offset 4.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&g_uartSettings[4]);
    EXPECT_EQ(bytes[0] | (bytes[1] << 8), 329);
    EXPECT_EQ(bytes[2] | (bytes[3] << 8), 1);
    EXPECT_EQ(bytes[4] | (bytes[5] << 8), 2);
}

} // namespace
