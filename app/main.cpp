// SPDX-License-Identifier: MIT
#include "CaddisApp.h"
#include "platform/QtReporter.h"

#include <QApplication>
#include <QIcon>

CCaddisApp theApp; // NOLINT(readability-identifier-naming): see CaddisApp.h

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/caddis/caddis.png")));
    plat::QtMessageReporter reporter;
    plat::SetReporter(&reporter);
    theApp.InitInstance();
    plat::SetReporter(nullptr);
    return 0;
}
