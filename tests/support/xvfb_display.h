// SPDX-License-Identifier: MIT
// A private X server (Xvfb) for tests that go through the real window
// system: real pointer clicks and key presses, sent with xdotool.
#pragma once

#include <memory>
#include <string>

namespace testsupport {

class XvfbDisplay {
public:
    // Starts Xvfb on a free display number; Ok() tells whether it runs.
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool Ok() const { return !m_name.empty(); }
    // ":N", for DISPLAY.
    const std::string& Name() const { return m_name; }

private:
    int m_pid = -1;
    std::string m_name;
};

// For a test program's main(), before the QApplication: starts a private X
// server and points Qt at it (DISPLAY, the xcb platform); Qt draws offscreen
// when `listing` (listing the tests needs no server) or no server started.
std::unique_ptr<XvfbDisplay> UseXvfbForQt(bool listing);

// Runs xdotool with these arguments on `display`; true when it exited with 0.
bool XdoTool(const std::string& display, const std::string& arguments);

} // namespace testsupport
