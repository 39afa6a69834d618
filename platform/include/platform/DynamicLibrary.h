// SPDX-License-Identifier: MIT
// Loading a shared library by its Windows-style name: "QORnet.dll" is the
// file "libQORnet.so", looked for next to the executable first, then on the
// system library path, never in the current directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace plat {

// Opaque module handle; null when nothing is loaded.
using ModuleHandle = void*;

// "QORnet.dll" -> "libQORnet.so"; a name without ".dll" just gains "lib" and ".so".
std::string LinuxLibraryName(std::string_view windowsName);

// Loads the library; null when no file of that name loads. Never throws.
ModuleHandle LoadLibraryByName(std::string_view windowsName);
// Resolves an exported symbol; null when it is missing.
void* GetProcAddress(ModuleHandle module, const char* name);
void FreeLibrary(ModuleHandle module);
// The file that a handle was loaded from (empty if unknown).
std::filesystem::path ModulePath(ModuleHandle module);

// The folder searched first: the executable's folder unless overridden.
std::filesystem::path ApplicationDirectory();
// Tests point the first search folder elsewhere; an empty path restores it.
void SetApplicationDirectoryForTesting(const std::filesystem::path& dir);
// Tests switch the system-path fallback off so stray installed copies cannot answer.
void SetSystemSearchForTesting(bool enabled);

} // namespace plat
