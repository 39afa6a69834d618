#include "platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace plat {
namespace {

std::mutex g_mutex;
std::filesystem::path g_appDirOverride;
bool g_systemSearch = true;

std::filesystem::path ExecutableDirectory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return exe.parent_path();
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size())
        return false;
    auto tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char a = tail[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (a != suffix[i])
            return false;
    }
    return true;
}

} // namespace

std::string LinuxLibraryName(std::string_view windowsName) {
    std::string_view stem = windowsName;
    if (EndsWithNoCase(stem, ".dll"))
        stem.remove_suffix(4);
    return "lib" + std::string(stem) + ".so";
}

std::filesystem::path ApplicationDirectory() {
    {
        std::lock_guard lock(g_mutex);
        if (!g_appDirOverride.empty())
            return g_appDirOverride;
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
    if (fileName.find('/') != std::string::npos)
        return nullptr;

    const auto appDir = ApplicationDirectory();
    if (!appDir.empty()) {
        const auto candidate = appDir / fileName;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) {
            if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL))
                return handle;
        }
    }

    bool systemSearch;
    {
        std::lock_guard lock(g_mutex);
        systemSearch = g_systemSearch;
    }
    if (!systemSearch)
        return nullptr;
    // The loader reads an empty or relative entry of LD_LIBRARY_PATH (an
    // empty one is easily left by "LD_LIBRARY_PATH=$LD_LIBRARY_PATH:/opt/x")
    // against the current directory. Its entries are walked here in the
    // loader's order: an absolute folder that holds the file is loaded by
    // full path; a relative one that holds it is where the loader would take
    // it from, so the search ends without loading anything.
    if (const char* libraryPath = std::getenv("LD_LIBRARY_PATH")) {
        std::string_view rest = libraryPath;
        for (;;) {
            const std::size_t end = rest.find_first_of(":;");
            const std::string_view entry = rest.substr(0, end);
            const std::filesystem::path dir = entry.empty() ? "." : std::filesystem::path(entry);
            std::error_code ec;
            if (std::filesystem::exists(dir / fileName, ec)) {
                if (!dir.is_absolute())
                    return nullptr;
                return dlopen((dir / fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
            }
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
    }
    // Otherwise the loader's cache and default folders, which do not include
    // the current directory.
    return dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* GetProcAddress(ModuleHandle module, const char* name) {
    if (!module || !name)
        return nullptr;
    return dlsym(module, name);
}

void FreeLibrary(ModuleHandle module) {
    if (module)
        dlclose(module);
}

std::filesystem::path ModulePath(ModuleHandle module) {
    if (!module)
        return {};
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
        return {};
    return map->l_name;
}

} // namespace plat
