// SPDX-License-Identifier: MIT
// The scripted library bound the way caddis binds the network library: the
// handle in g_netLibrary, the 13 exports resolved by name. For programs that
// link caddis_core.
#pragma once

#include "NetLibrary.h"
#include "scripted_qornet.h"

#include <dlfcn.h>

#include <string>

// Loads the library at path and returns its script; null with the reason in
// *why when it does not load or lacks an export.
inline scripted::Script* BindScriptedQornet(const char* path, std::string* why) {
    InitParamTables();
    g_netLibrary = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (g_netLibrary == nullptr) {
        *why = std::string("cannot load ") + path + ": " + dlerror();
        return nullptr;
    }
    if (ImportNetFunctions() != 1) {
        *why = "the scripted library lacks an export";
        return nullptr;
    }
    auto script = reinterpret_cast<ScriptedQornetScriptFn>(
        dlsym(g_netLibrary, SCRIPTED_QORNET_SCRIPT_SYMBOL));
    if (script == nullptr) {
        *why = "the scripted library has no " SCRIPTED_QORNET_SCRIPT_SYMBOL;
        return nullptr;
    }
    return script();
}
