// SPDX-License-Identifier: MIT
// The port list on a made-up sysfs tree.
#include "platform/SerialPortList.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace plat;

namespace {

using testsupport::TempDir;

// Creates any missing parent folders first, because the fake sysfs, /dev and cardsim trees are
// built from nothing. The stream is a temporary, so the file is written and closed before the next
// statement.
void Touch(const fs::path& path, const std::string& content = "") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

} // namespace

// Every tty with a device behind it is listed, whatever its driver calls it;
// serial-core slots without a UART, consoles and ttys without a device node
// are not.
TEST(SerialPortList, ListsEveryRealTtyInNaturalOrderThenCardsimLinks) {
    TempDir root;
    const fs::path sys = root.path / "sys";
    const fs::path dev = root.path / "dev";
    const fs::path sim = root.path / "sim";
    const fs::path devices = root.path / "devices";
    // Each row is one fake tty, described by the three traits the scan is tested on.
    struct Tty {
        const char* name;
        bool device;      // sysfs "device" link
        const char* type; // serial-core port type, or null when the driver has none
        bool node;        // /dev entry
    };
    // The expected list below shows what survives this table. Left out are ttyS1 (type "0"), ttyS3
    // (no device link), ttyUSB2 (no /dev entry), and tty0, console and ptmx. rfcomm0 is kept even
    // though it has no device link.
    const Tty ttys[] = {
        {"ttyS0", true, "4", true},        {"ttyS1", true, "0", true},
        {"ttyS10", true, "4", true},       {"ttyS2", true, "4", true},
        {"ttyS3", false, "4", true},       {"ttyUSB1", true, nullptr, true},
        {"ttyUSB0", true, nullptr, true},  {"ttyUSB10", true, nullptr, true},
        {"ttyUSB2", true, nullptr, false}, {"ttyACM0", true, nullptr, true},
        {"ttyAMA0", true, "32", true},     {"ttyMI0", true, "4", true},
        {"ttySC1", true, "4", true},       {"ttymxc0", true, "53", true},
        {"ttyXR0", true, "4", true},       {"ttyTHS2", true, "4", true},
        {"rfcomm0", false, nullptr, true}, {"tty0", false, nullptr, true},
        {"console", false, nullptr, true}, {"ptmx", false, nullptr, true},
    };
    // For each row this makes a sysfs folder, an optional "device" symlink into a separate devices
    // folder, and an optional "type" file ending in a newline. The /dev entry is only an empty
    // regular file.
    for (const Tty& t : ttys) {
        fs::create_directories(sys / t.name);
        if (t.device) {
            fs::create_directories(devices / t.name);
            fs::create_directory_symlink(devices / t.name, sys / t.name / "device");
        }
        if (t.type != nullptr) {
            Touch(sys / t.name / "type", std::string(t.type) + "\n");
        }
        if (t.node) {
            Touch(dev / t.name);
        }
    }
    fs::create_directories(sim / "veth0" / "deeper");
    // The modes are set explicitly so the writable-folder checks at the end start from known
    // permissions, whatever the umask.
    fs::permissions(sim, fs::perms(0755));
    fs::permissions(sim / "veth0", fs::perms(0755));
    // Five links point at /dev/null, a character device. Four sit in the base or one folder below
    // it, and one sits two folders down in "deeper". card3 points at a regular file and card4
    // points nowhere; these two are also absent from the expected list.
    fs::create_symlink("/dev/null", sim / "card0-uart0");
    fs::create_symlink("/dev/null", sim / "veth0" / "card10-uart0");
    fs::create_symlink("/dev/null", sim / "veth0" / "card2-uart5");
    fs::create_symlink("/dev/null", sim / "veth0" / "card2-uart1");
    fs::create_symlink("/dev/null", sim / "veth0" / "deeper" / "card0-uart0"); // too deep
    Touch(sim / "ready");                                                      // not a link
    fs::create_symlink(sim / "ready", sim / "veth0" / "card3-uart0");          // not a device
    fs::create_symlink("/nonexistent", sim / "veth0" / "card4-uart0");         // dangling

    // The scan is aimed at the fake tree instead of the system's own roots.
    PortScanRoots roots;
    roots.sysClassTty = (sys).string();
    roots.devDir = dev.string();
    roots.cardsimBases = {sim.string()};
    std::vector<std::string> expected;
    // Natural order compares digit runs as numbers, so ttyS2 comes before ttyS10 and ttyUSB1
    // before ttyUSB10. Other characters compare by code, so rfcomm0 comes first and ttyXR0 ('X')
    // comes before ttymxc0 ('m'). The expected entries are /dev paths, not sysfs names.
    for (const char* name :
         {"rfcomm0", "ttyACM0", "ttyAMA0", "ttyMI0", "ttyS0", "ttyS2", "ttyS10", "ttySC1",
          "ttyTHS2", "ttyUSB0", "ttyUSB1", "ttyUSB10", "ttyXR0", "ttymxc0"}) {
        expected.push_back((dev / name).string());
    }
    // The cardsim links come after all ttys, in natural order of their full paths. sim/card0-uart0
    // precedes sim/veth0/..., and card2-uart1, card2-uart5 and card10-uart0 follow by number.
    for (const fs::path& link : {sim / "card0-uart0", sim / "veth0" / "card2-uart1",
                                 sim / "veth0" / "card2-uart5", sim / "veth0" / "card10-uart0"}) {
        expected.push_back(link.string());
    }
    EXPECT_EQ(ScanPortPaths(roots), expected);

    // Names that fit the list: the device's own, or a link's folder and name.
    EXPECT_EQ(PortShortName((dev / "ttyUSB10").string(), roots), "ttyUSB10");
    // A link's short name is its parent folder plus its own name. For a link directly in a base,
    // that folder is the base itself, "sim".
    EXPECT_EQ(PortShortName((sim / "veth0" / "card2-uart1").string(), roots), "veth0/card2-uart1");
    EXPECT_EQ(PortShortName((sim / "card0-uart0").string(), roots), "sim/card0-uart0");
    // ListPorts keeps the scan's order, so its entries line up index by index with the expected
    // paths.
    const auto entries = ListPorts(roots);
    ASSERT_EQ(entries.size(), expected.size());
    EXPECT_EQ(entries[0].shortName, "rfcomm0");
    EXPECT_EQ(entries[0].path, expected[0]);
    // In the list a cardsim link goes by its own name, the part that differs.
    EXPECT_EQ(entries.back().shortName, "card10-uart0");
    // The four cardsim links are the last four entries, so this index is the first of them,
    // card0-uart0.
    EXPECT_EQ(entries[expected.size() - 4].shortName, "card0-uart0");
    // Two links of the same name keep their folders.
    fs::create_directories(sim / "veth1");
    // A second card2-uart1 under veth1 clashes with the one in veth0. Both keep their folder
    // prefix, while the unique card2-uart5 stays bare.
    fs::create_symlink("/dev/null", sim / "veth1" / "card2-uart1");
    std::vector<std::string> names;
    for (const auto& entry : ListPorts(roots)) {
        names.push_back(entry.shortName);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "veth0/card2-uart1"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "veth1/card2-uart1"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "card2-uart5"), names.end());
    // The extra link is removed so the counts below start from the original 14 ttys plus 4 links.
    fs::remove(sim / "veth1" / "card2-uart1");

    // A folder other users may write to could plant links: it is skipped.
    fs::permissions(sim / "veth0", fs::perms(0777));
    // veth0 is now writable by others, so its three links drop. 18 − 3 = 15, and sim/card0-uart0
    // becomes the last entry.
    const auto withoutVeth = ScanPortPaths(roots);
    ASSERT_EQ(withoutVeth.size(), 15u);
    EXPECT_EQ(withoutVeth.back(), (sim / "card0-uart0").string());
    // With the base itself writable by others (0757), every link under it is dropped, leaving the
    // 14 ttys.
    fs::permissions(sim, fs::perms(0757));
    EXPECT_EQ(ScanPortPaths(roots).size(), 14u);
}

// Absent roots are not an error; both calls simply return nothing.
TEST(SerialPortList, MissingRootsGiveAnEmptyList) {
    PortScanRoots roots;
    roots.sysClassTty = "/nonexistent/sys";
    roots.devDir = "/nonexistent/dev";
    roots.cardsimBases = {"/nonexistent/cardsim"};
    EXPECT_TRUE(ScanPortPaths(roots).empty());
    EXPECT_TRUE(ListPorts(roots).empty());
}

// Numbers map one-to-one to paths within the run, and unknown numbers map back to an empty path.
// The display name falls back to "#" and the number read as signed, so 0xFFFFFFFF shows as -1.
TEST(SerialPortList, NumbersAreStablePerPathAndNeverZero) {
    const uint32_t a = PortNumberForPath("/dev/ttyNumberA");
    const uint32_t b = PortNumberForPath("/dev/ttyNumberB");
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(PortNumberForPath("/dev/ttyNumberA"), a);
    EXPECT_EQ(PortPathForNumber(a), "/dev/ttyNumberA");
    EXPECT_EQ(PortDisplayName(b), "/dev/ttyNumberB");
    EXPECT_EQ(PortPathForNumber(0), "");
    EXPECT_EQ(PortPathForNumber(0xFFFFFFFFu), "");
    EXPECT_EQ(PortDisplayName(0xFFFFFFFFu), "#-1");
    EXPECT_EQ(PortDisplayName(0), "#0");
}

// The variable is saved and put back so later tests see the environment they started with. EXPECT
// (not ASSERT) lets the restore run even on failure. The trailing slash is dropped from the
// returned base.
TEST(SerialPortList, CardsimBaseFromEnvironmentReplacesTheDefaults) {
    const char* old = std::getenv("CARDSIM_PTY_DIR");
    const std::string saved = old != nullptr ? old : "";
    setenv("CARDSIM_PTY_DIR", "/somewhere/cardsim/", 1);
    EXPECT_EQ(DefaultCardsimBases(), std::vector<std::string>{"/somewhere/cardsim"});
    if (old != nullptr) {
        setenv("CARDSIM_PTY_DIR", saved.c_str(), 1);
    } else {
        unsetenv("CARDSIM_PTY_DIR");
    }
}
