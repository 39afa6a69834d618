// SPDX-License-Identifier: MIT
// Qt-free platform services: loading by Windows-style name, the ANSI code
// page, the message reporter.
#include "temp_dir.h"

#include "platform/CodePage.h"
#include "platform/DynamicLibrary.h"
#include "platform/MessageReporter.h"
#include "platform/Messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

TEST(DynamicLibrary, WindowsNameMapsToLinuxFileName) {
    struct Case {
        const char* windows;
        const char* linux;
    };
    // Each case checks one mapping: a ".dll" suffix in either letter case is dropped, "lib" is put
    // in front, and ".so" goes at the end. A bare name such as "pcap" gets the same prefix and
    // suffix.
    const Case cases[] = {
        {"QORnet.dll", "libQORnet.so"},
        {"QORnet4xxx.dll", "libQORnet4xxx.so"},
        {"QORnet.DLL", "libQORnet.so"},
        {"pcap", "libpcap.so"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat::LinuxLibraryName(c.windows), c.linux) << c.windows;
}

using testsupport::TempDir;

TEST(DynamicLibrary, ApplicationFolderFirstNeverCurrentDirectory) {
    TempDir app;
    TempDir cwd;
    // The same test module is copied under two names, one visible only in the application folder
    // and one only in the current directory.
    fs::copy_file(PLAT_TEST_MODULE_PATH, app.path / "libPlatModule.so");
    fs::copy_file(PLAT_TEST_MODULE_PATH, cwd.path / "libCwdOnly.so");
    // The current directory and the application folder override are process-wide, so the old
    // directory is kept here and restored at the end.
    const fs::path previous = fs::current_path();
    fs::current_path(cwd.path);
    plat::SetApplicationDirectoryForTesting(app.path);

    plat::ModuleHandle inApp = plat::LoadLibraryByName("PlatModule.dll");
    ASSERT_NE(inApp, nullptr);
    EXPECT_EQ(plat::ModulePath(inApp), app.path / "libPlatModule.so");
    // The symbol is cast to its real signature before it is called; the test module's export
    // returns 42.
    auto* answer = reinterpret_cast<int (*)()>(plat::GetProcAddress(inApp, "plat_test_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(plat::GetProcAddress(inApp, "no_such_export"), nullptr);
    plat::FreeLibrary(inApp);

    // Present only in the current directory: not found, with the system
    // search on.
    EXPECT_EQ(plat::LoadLibraryByName("CwdOnly.dll"), nullptr);
    // A name with a folder in it never escapes the search order.
    EXPECT_EQ(plat::LoadLibraryByName("../x/CwdOnly.dll"), nullptr);

    // Clears the override so that later tests see the default application folder.
    plat::SetApplicationDirectoryForTesting({});
    fs::current_path(previous);
}

TEST(DynamicLibrary, FallsBackToTheSystemLibraryPath) {
    TempDir empty;
    plat::SetApplicationDirectoryForTesting(empty.path);
    // The application folder is empty, so this load can only succeed through the system library
    // path.
    plat::ModuleHandle pcap = plat::LoadLibraryByName("pcap.dll");
    EXPECT_NE(pcap, nullptr);
    EXPECT_NE(plat::GetProcAddress(pcap, "pcap_lib_version"), nullptr);
    plat::FreeLibrary(pcap);
    // With the system search off, the same name fails, which shows the earlier success came from
    // that fallback.
    plat::SetSystemSearchForTesting(false);
    EXPECT_EQ(plat::LoadLibraryByName("pcap.dll"), nullptr);
    plat::SetSystemSearchForTesting(true);
    plat::SetApplicationDirectoryForTesting({});
}

TEST(DynamicLibrary, DefaultApplicationFolderIsTheExecutables) {
    // On Linux, the /proc/self/exe link names the running executable, so its parent is the
    // expected folder.
    EXPECT_EQ(plat::ApplicationDirectory(), fs::read_symlink("/proc/self/exe").parent_path());
}

TEST(CodePage, UnknownCodePageIsRefusedAndNothingChanges) {
    ASSERT_TRUE(plat::SetAnsiCodePage("CP936"));
    // A name that is refused must leave the page set on the line above in place.
    EXPECT_FALSE(plat::SetAnsiCodePage("NO-SUCH-CHARSET"));
    EXPECT_EQ(plat::AnsiCodePage(), "CP936");
    ASSERT_TRUE(plat::SetAnsiCodePage({}));
    EXPECT_NE(plat::AnsiCodePage(), "CP936");
}

TEST(CodePage, LongTextsAndEmbeddedZerosConvertWhole) {
    ASSERT_TRUE(plat::SetAnsiCodePage("CP936"));
    // Longer than any internal buffer, with characters the page lacks in between.
    std::u16string text;
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        text += u"中a\u0E01";
        // Each round expects the page's two bytes for the CJK character, then 'a', then '?' for
        // the character CP936 lacks. So 3000 UTF-16 units plus a zero become 4000 bytes plus a
        // zero.
        expected += "\xD6\xD0"
                    "a?";
    }
    text.push_back(u'\0');
    expected.push_back('\0');
    EXPECT_EQ(plat::WideToAnsiBytes(text), expected);
    // The explicit length of 5 keeps the embedded zero; building from the pointer alone would stop
    // at it.
    EXPECT_EQ(plat::AnsiBytesToWide(std::string("\xD6\xD0\0\xD6\xD0", 5)), u"中\0中"s);
    plat::SetAnsiCodePage({});
}

TEST(CodePage, EachThreadConvertsWithTheCurrentPage) {
    ASSERT_TRUE(plat::SetAnsiCodePage("UTF-8"));
    // The counter is atomic because all four threads may increment it at the same time.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (plat::WideToAnsiBytes(u"中") != "\xE4\xB8\xAD")
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    plat::SetAnsiCodePage({});
}

TEST(Reporter, RecordingReporterAndAppBoxes) {
    plat::RecordingReporter outer;
    plat::ScopedReporter scopedOuter(outer);
    {
        plat::RecordingReporter inner;
        plat::ScopedReporter scopedInner(inner);
        // The default caption used by ShowAppMessage is the test executable's name.
        plat::ShowAppMessage("one");
        EXPECT_EQ(inner.Texts(), std::vector<std::string>{"one"});
        ASSERT_EQ(inner.Calls().size(), 1u);
        EXPECT_EQ(inner.Calls()[0].caption, "platform_base_test");
        EXPECT_EQ(inner.Calls()[0].owner, nullptr);
    }
    // The previous reporter is back.
    plat::ShowMessage(nullptr, "two", "错误", plat::MessageIcon::Error);
    const auto calls = outer.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "two");
    EXPECT_EQ(calls[0].caption, "错误");
    EXPECT_EQ(calls[0].icon, plat::MessageIcon::Error);
}

TEST(Messages, CommandParameterPacksIdAndCode) {
    // The id and the notification code are packed together and must come back unchanged through
    // CommandId and CommandCode.
    const plat::WPARAM w = plat::MakeCommandParam(1013, plat::notify::SelChange);
    EXPECT_EQ(plat::CommandId(w), 1013);
    EXPECT_EQ(plat::CommandCode(w), plat::notify::SelChange);
    // A handle without a window answers at once.
    plat::WindowHandle none;
    EXPECT_EQ(none.SendMessage(1031, 1, 2), 0);
    EXPECT_FALSE(none.PostMessage(1031, 1, 2));
    EXPECT_FALSE(none.Call([] {}));
}

} // namespace
