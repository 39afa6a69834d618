// SPDX-License-Identifier: MIT
// A library opened by path with dlopen and its exports bound by name, as a
// program that does not link the library does it.
#pragma once

#include <dlfcn.h>

#include <string>

namespace testsupport {

// The library's handle, or null with the reason in *why.
inline void* OpenLibrary(const char* path, std::string* why) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        *why = dlerror();
    }
    return handle;
}

inline void CloseLibrary(void*& handle) {
    if (handle != nullptr) {
        dlclose(handle);
        handle = nullptr;
    }
}

// Resolves name into *out; notes in *missing the first name not found.
template <typename Fn>
void BindExport(void* handle, const char* name, Fn* out, std::string* missing) {
    *out = reinterpret_cast<Fn>(dlsym(handle, name));
    if (*out == nullptr && missing->empty()) {
        *missing = name;
    }
}

// True when every export was found; else false with the first missing in *why.
inline bool AllBound(const std::string& missing, std::string* why) {
    if (!missing.empty()) {
        *why = "the export " + missing + " is missing";
    }
    return missing.empty();
}

} // namespace testsupport
