// SPDX-License-Identifier: MIT
#include "CaddisApp.h"
#include "platform/Heap.h"
#include "platform/QtReporter.h"

#include <QApplication>
#include <QIcon>

CCaddisApp theApp; // NOLINT(readability-identifier-naming): see CaddisApp.h

int main(int argc, char** argv) {
    // Before the toolkit starts its threads, which would get arenas of their own.
    plat::UseOneHeapArena();
    QApplication application(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/caddis/caddis.png")));
    plat::QtMessageReporter reporter;
    plat::SetReporter(&reporter);
    theApp.InitInstance();
    plat::SetReporter(nullptr);
    return 0;
}
