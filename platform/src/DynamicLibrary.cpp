// SPDX-License-Identifier: MIT
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace plat {
namespace {

std::mutex g_mutex;
std::filesystem::path g_appDirOverride;
bool g_systemSearch = true;

std::filesystem::path ExecutableDirectory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    return exe.parent_path();
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    auto tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char a = tail[i];
        if (a >= 'A' && a <= 'Z') {
            a = static_cast<char>(a - 'A' + 'a');
        }
        if (a != suffix[i]) {
            return false;
        }
    }
    return true;
}

bool HoldsFile(const std::filesystem::path& dir, const std::string& fileName) {
    std::error_code ec;
    return std::filesystem::is_regular_file(dir / fileName, ec);
}

void* OpenByPath(const std::filesystem::path& path) {
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// The folders the loader searches for this program after LD_LIBRARY_PATH:
// its run path and the system's default folders.
std::vector<std::filesystem::path> LoaderFolders() {
    std::vector<std::filesystem::path> folders;
    void* self = dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size{};
    if (self == nullptr) {
        return folders;
    }
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0) {
        dlclose(self);
        return folders;
    }
    if (size.dls_size < sizeof(Dl_serinfo)) {
        dlclose(self);
        return folders;
    }
    // Aligned like anything new returns, as the loader's record needs.
    const auto storage = std::make_unique<unsigned char[]>(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(storage.get());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (dlinfo(self, RTLD_DI_SERINFO, info) != 0) {
        dlclose(self);
        return folders;
    }
    for (unsigned i = 0; i < info->dls_cnt; ++i) {
        const std::filesystem::path dir = info->dls_serpath[i].dls_name;
        if (dir.is_absolute()) {
            folders.push_back(dir);
        }
    }
    dlclose(self);
    return folders;
}

std::uint32_t Load32(const std::string& data, std::size_t offset) {
    std::uint32_t value = 0;
    if (offset + sizeof value <= data.size()) {
        std::memcpy(&value, data.data() + offset, sizeof value);
    }
    return value;
}

std::string ReadWholeFile(const char* path) {
    std::string data;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return data;
    }
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        data.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return data;
}

// Full paths that the loader's cache (/etc/ld.so.cache, glibc's format)
// gives for a file name.
std::vector<std::filesystem::path> CachedPaths(const std::string& fileName) {
    std::vector<std::filesystem::path> paths;
    const std::string data = ReadWholeFile("/etc/ld.so.cache");
    static constexpr char kOld[] = "ld.so-1.7.0";
    static constexpr char kNew[] = "glibc-ld.so.cache1.1";
    std::size_t base = 0;
    if (data.compare(0, sizeof kOld - 1, kOld) == 0) {
        // An old-format table of 12-byte entries comes first.
        base = (16 + std::size_t{Load32(data, 12)} * 12 + 7) & ~std::size_t{7};
    }
    if (data.compare(base, sizeof kNew - 1, kNew) != 0) {
        return paths;
    }
    const std::uint32_t count = Load32(data, base + 20);
    constexpr std::size_t kHeader = 48;
    constexpr std::size_t kEntry = 24; // flags, key, value, os version, hardware caps
    auto text = [&data, base](std::uint32_t offset) -> const char* {
        const std::size_t at = base + offset;
        if (at >= data.size() || data.find('\0', at) == std::string::npos) {
            return "";
        }
        return data.c_str() + at;
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = base + kHeader + std::size_t{i} * kEntry;
        if (entry + kEntry > data.size()) {
            break;
        }
        if (fileName == text(Load32(data, entry + 4))) {
            paths.emplace_back(text(Load32(data, entry + 8)));
        }
    }
    return paths;
}

// The loader's own search without LD_LIBRARY_PATH, for when one of its
// entries cannot be trusted.
void* OpenFromSystemFolders(const std::string& fileName) {
    for (const auto& dir : LoaderFolders()) {
        if (HoldsFile(dir, fileName)) {
            if (void* handle = OpenByPath(dir / fileName)) {
                return handle;
            }
        }
    }
    for (const auto& path : CachedPaths(fileName)) {
        if (path.is_absolute()) {
            if (void* handle = OpenByPath(path)) {
                return handle;
            }
        }
    }
    return nullptr;
}

} // namespace

std::string LinuxLibraryName(std::string_view windowsName) {
    std::string_view stem = windowsName;
    if (EndsWithNoCase(stem, ".dll")) {
        stem.remove_suffix(4);
    }
    return "lib" + std::string(stem) + ".so";
}

std::filesystem::path ApplicationDirectory() {
    {
        std::lock_guard lock(g_mutex);
        if (!g_appDirOverride.empty()) {
            return g_appDirOverride;
        }
    }
    return ExecutableDirectory();
}

void SetApplicationDirectoryForTesting(const std::filesystem::path& dir) {
    std::lock_guard lock(g_mutex);
    g_appDirOverride = dir;
}

void SetSystemSearchForTesting(bool enabled) {
    std::lock_guard lock(g_mutex);
    g_systemSearch = enabled;
}

ModuleHandle LoadLibraryByName(std::string_view windowsName) {
    const std::string fileName = LinuxLibraryName(windowsName);
    // A name with a folder in it would escape the search order.
    if (fileName.find('/') != std::string::npos) {
        return nullptr;
    }

    const auto appDir = ApplicationDirectory();
    if (!appDir.empty()) {
        const auto candidate = appDir / fileName;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) {
            if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) {
                return handle;
            }
        }
    }

    bool systemSearch;
    {
        std::lock_guard lock(g_mutex);
        systemSearch = g_systemSearch;
    }
    if (!systemSearch) {
        return nullptr;
    }
    // The loader reads an empty, "." or relative entry of LD_LIBRARY_PATH
    // (an empty one is easily left by "LD_LIBRARY_PATH=$LD_LIBRARY_PATH:/opt/x")
    // against the current directory. The entries are walked here in the
    // loader's order: such an entry is skipped, an absolute folder that holds
    // the file is loaded from by full path.
    bool untrustedEntryHoldsFile = false;
    if (const char* libraryPath = std::getenv("LD_LIBRARY_PATH")) {
        std::string_view rest = libraryPath;
        for (;;) {
            const std::size_t end = rest.find_first_of(":;");
            const std::filesystem::path dir(rest.substr(0, end));
            if (!dir.is_absolute()) {
                untrustedEntryHoldsFile =
                    untrustedEntryHoldsFile || HoldsFile(dir.empty() ? "." : dir, fileName);
            } else if (HoldsFile(dir, fileName)) {
                if (void* handle = OpenByPath(dir / fileName)) {
                    return handle;
                }
            }
            if (end == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(end + 1);
        }
    }
    // The loader's search by name would find the untrusted copy first.
    if (untrustedEntryHoldsFile) {
        return OpenFromSystemFolders(fileName);
    }
    // Otherwise its cache and default folders, which do not include the
    // current directory.
    return dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* GetProcAddress(ModuleHandle module, const char* name) {
    if (!module || !name) {
        return nullptr;
    }
    return dlsym(module, name);
}

void FreeLibrary(ModuleHandle module) {
    if (module) {
        dlclose(module);
    }
}

std::filesystem::path ModulePath(ModuleHandle module) {
    if (!module) {
        return {};
    }
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) {
        return {};
    }
    return map->l_name;
}

} // namespace plat
