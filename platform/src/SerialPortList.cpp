// SPDX-License-Identifier: MIT
#include "platform/SerialPortList.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace plat {
namespace {

namespace fs = std::filesystem;

// Names in a folder; none when it cannot be read.
std::vector<std::string> DirectoryNames(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

bool ReadLine(const std::string& path, std::string* line) {
    std::ifstream in(path);
    return static_cast<bool>(std::getline(in, *line));
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A tty with a driver's device behind it, not a console or pseudo-terminal.
// Serial-core drivers (8250 and the like) create a tty for every possible
// slot; only those whose port type is known (not 0) have a UART. rfcomm
// ttys are listed as they are: an unbound one has no device yet.
bool IsRealSerialDevice(const std::string& sysEntry, const std::string& name) {
    if (name.compare(0, 6, "rfcomm") == 0) {
        return true;
    }
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(sysEntry + "/device", ec))) {
        return false;
    }
    std::string type;
    return !ReadLine(sysEntry + "/type", &type) || std::atoi(type.c_str()) != 0;
}

// A folder whose links we follow must not be changeable by other users.
// stat(2), not std::filesystem: the owner matters too.
bool TrustedDirectory(const std::string& dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return false;
    }
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsLinkToCharDevice(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_symlink(ec) && entry.is_character_file(ec);
}

// Natural order: "card2-uart1" before "card10-uart0", "ttyS2" before "ttyS10".
bool NaturalLess(const std::string& a, const std::string& b) {
    return strverscmp(a.c_str(), b.c_str()) < 0;
}

void AddCardsimLinks(const std::string& dir, bool descend, std::vector<std::string>* out) {
    if (!TrustedDirectory(dir)) {
        return;
    }
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (IsLinkToCharDevice(*it)) {
            out->push_back(it->path().string());
            continue;
        }
        std::error_code typeEc;
        if (descend && !it->is_symlink(typeEc) && it->is_directory(typeEc)) {
            AddCardsimLinks(it->path().string(), false, out);
        }
    }
}

std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::mutex g_numbersLock;
std::vector<std::string> g_pathsByNumber; // index + 1 is the number

} // namespace

std::vector<std::string> DefaultCardsimBases() {
    std::vector<std::string> bases;
    if (const char* dir = std::getenv("CARDSIM_PTY_DIR"); dir != nullptr && *dir != '\0') {
        bases.push_back(StripTrailingSlashes(dir));
        return bases;
    }
    std::vector<std::string> candidates = {"/run/cardsim"};
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
        candidates.push_back(StripTrailingSlashes(runtime) + "/cardsim");
    }
    candidates.push_back("/tmp/cardsim-" + std::to_string(getuid()));
    for (const auto& c : candidates) {
        if (Exists(c) && std::find(bases.begin(), bases.end(), c) == bases.end()) {
            bases.push_back(c);
        }
    }
    return bases;
}

PortScanRoots DefaultScanRoots() {
    PortScanRoots roots;
    roots.cardsimBases = DefaultCardsimBases();
    return roots;
}

std::vector<std::string> ScanPortPaths(const PortScanRoots& roots) {
    std::vector<std::string> names;
    for (const auto& name : DirectoryNames(roots.sysClassTty)) {
        if (IsRealSerialDevice(roots.sysClassTty + "/" + name, name) &&
            Exists(roots.devDir + "/" + name)) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end(), NaturalLess);
    std::vector<std::string> paths;
    for (const auto& name : names) {
        paths.push_back(roots.devDir + "/" + name);
    }
    std::vector<std::string> links;
    for (const auto& base : roots.cardsimBases) {
        AddCardsimLinks(base, true, &links);
    }
    std::sort(links.begin(), links.end(), NaturalLess);
    links.erase(std::unique(links.begin(), links.end()), links.end());
    paths.insert(paths.end(), links.begin(), links.end());
    return paths;
}

std::string PortShortName(const std::string& path, const PortScanRoots& roots) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return path;
    }
    if (path.compare(0, slash, roots.devDir) == 0 && slash == roots.devDir.size()) {
        return path.substr(slash + 1);
    }
    // A cardsim link: its folder says which card set (adapter) it belongs to.
    const size_t folder = slash == 0 ? std::string::npos : path.rfind('/', slash - 1);
    return folder == std::string::npos ? path : path.substr(folder + 1);
}

uint32_t PortNumberForPath(const std::string& path) {
    std::lock_guard<std::mutex> hold(g_numbersLock);
    const auto it = std::find(g_pathsByNumber.begin(), g_pathsByNumber.end(), path);
    if (it != g_pathsByNumber.end()) {
        return static_cast<uint32_t>(it - g_pathsByNumber.begin()) + 1;
    }
    g_pathsByNumber.push_back(path);
    return static_cast<uint32_t>(g_pathsByNumber.size());
}

std::string PortPathForNumber(uint32_t number) {
    std::lock_guard<std::mutex> hold(g_numbersLock);
    if (number == 0 || number > g_pathsByNumber.size()) {
        return std::string();
    }
    return g_pathsByNumber[number - 1];
}

std::string PortDisplayName(uint32_t number) {
    std::string path = PortPathForNumber(number);
    if (!path.empty()) {
        return path;
    }
    // Shown signed, so "no selection" (-1) reads as such.
    return "#" + std::to_string(static_cast<int32_t>(number));
}

std::vector<PortListEntry> ListPorts(const PortScanRoots& roots) {
    std::vector<PortListEntry> entries;
    for (auto& path : ScanPortPaths(roots)) {
        const uint32_t number = PortNumberForPath(path);
        std::string name = PortShortName(path, roots);
        entries.push_back({std::move(path), std::move(name), number});
    }
    // The list shows about eight characters, so a cardsim link goes by what
    // sets it apart: its own name (card0-uart2), with the folder only when
    // another listed link has the same name. The tool tip has the path.
    const auto linkName = [](const std::string& shortName) {
        const size_t slash = shortName.rfind('/');
        return slash == std::string::npos ? shortName : shortName.substr(slash + 1);
    };
    std::map<std::string, int> uses;
    for (const auto& entry : entries) {
        if (entry.shortName.find('/') != std::string::npos) {
            ++uses[linkName(entry.shortName)];
        }
    }
    for (auto& entry : entries) {
        if (entry.shortName.find('/') != std::string::npos) {
            std::string name = linkName(entry.shortName);
            if (uses[name] == 1) {
                entry.shortName = std::move(name);
            }
        }
    }
    return entries;
}

} // namespace plat
