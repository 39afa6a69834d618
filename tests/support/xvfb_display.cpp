// SPDX-License-Identifier: MIT
#include "xvfb_display.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {

XvfbDisplay::XvfbDisplay() {
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        // With -displayfd, Xvfb chooses a free display and writes its number to this fd, which the
        // child inherits because the pipe lacks O_CLOEXEC.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x900x24", "-dpi",
               "96", "-nolisten", "tcp", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return;
    }
    m_pid = pid;
    // Xvfb writes its display number once it accepts connections.
    std::string number;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        // Waits up to 20 s for each byte; a timeout or poll error ends the read with what came so
        // far.
        if (poll(&p, 1, 20000) <= 0) {
            break;
        }
        char c = 0;
        // End of file, a read error or the newline ends the number.
        if (read(fds[0], &c, 1) != 1 || c == '\n') {
            break;
        }
        number += c;
    }
    close(fds[0]);
    // With no number m_name stays empty so Ok() is false, yet m_pid is set so the destructor still
    // stops the server.
    if (!number.empty()) {
        m_name = ":" + number;
    }
}

XvfbDisplay::~XvfbDisplay() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // The blocking waitpid reaps the server so no zombie is left.
        waitpid(m_pid, nullptr, 0);
    }
}

bool XdoTool(const std::string& display, const std::string& arguments) {
    const std::string command = "DISPLAY=" + display + " xdotool " + arguments;
    // system answers 0 only when the shell and xdotool exited with status 0.
    return std::system(command.c_str()) == 0;
}

std::unique_ptr<XvfbDisplay> UseXvfbForQt(bool listing) {
    std::unique_ptr<XvfbDisplay> display;
    if (!listing) {
        display = std::make_unique<XvfbDisplay>();
    }
    // Without a running server Qt falls back to offscreen drawing, and the null or failed display
    // is still returned.
    if (display && display->Ok()) {
        setenv("DISPLAY", display->Name().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    return display;
}

} // namespace testsupport
