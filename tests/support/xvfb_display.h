// SPDX-License-Identifier: MIT
// A private X server (Xvfb) for tests that go through the real window
// system: real pointer clicks and key presses, sent with xdotool.
#pragma once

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

// Runs xdotool with these arguments on `display`; true when it exited with 0.
bool XdoTool(const std::string& display, const std::string& arguments);

} // namespace testsupport
