// SPDX-License-Identifier: MIT
#include "qt_wait.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <thread>

namespace testsupport {

::testing::AssertionResult PumpUntil(const std::function<bool()>& done,
                                     std::chrono::milliseconds limit) {
    return WaitUntil(done, limit, [] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Nothing pending returns at once: sleep a little rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
}

} // namespace testsupport
