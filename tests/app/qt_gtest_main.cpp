// GoogleTest main for tests on real widgets: the application object exists
// before any test runs, on the offscreen platform unless a display is chosen,
// so listing and running the tests needs no display.
#include <QApplication>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
