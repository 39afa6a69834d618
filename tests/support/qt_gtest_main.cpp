// SPDX-License-Identifier: MIT
// GoogleTest main for tests on real widgets: the application object exists
// before any test runs, on the offscreen platform unless a display is chosen,
// so listing and running the tests needs no display.
#include <QApplication>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

// Qt is not instrumented: its thread pool's own hand-overs look like races
// to the thread sanitizer. Reports with both sides inside Qt are not ours.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so\nrace:libQt6Gui.so\n";
}

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
