// SPDX-License-Identifier: MIT
#include "CaddisApp.h"

#include "CaddisDlg.h"
#include "NetLibrary.h"
#include "platform/MessageReporter.h"

// Binds the first library whose 13 exports all resolve, trying "QORnet.dll" and then
// "QORnet4xxx.dll". The dialog runs only when one of them bound, and the library is released
// before the method returns false either way.
bool CCaddisApp::InitInstance() {
    InitParamTables();

    bool bound = false;
    g_netLibrary = plat::LoadLibraryByName("QORnet.dll");
    if (g_netLibrary) {
        bound = ImportNetFunctions() == 1;
    }
    if (!bound) {
        // A library that loaded but lacked an export is released before the second attempt
        // overwrites its handle.
        if (g_netLibrary) {
            plat::FreeLibrary(g_netLibrary);
        }
        g_netLibrary = plat::LoadLibraryByName("QORnet4xxx.dll");
        if (g_netLibrary) {
            bound = ImportNetFunctions() == 1;
        }
    }

    if (bound) {
        RunMainDialog();
    } else {
        plat::ShowAppMessage("没有找到QOR函数库！");
    }

    if (g_netLibrary) {
        plat::FreeLibrary(g_netLibrary);
        g_netLibrary = nullptr;
    }
    return false;
}

void CCaddisApp::RunMainDialog() {
    CCaddisDlg dialog;
    dialog.DoModal();
}
