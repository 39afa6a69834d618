// SPDX-License-Identifier: MIT
// The line settings a program sets on its end of a pty, as the card takes
// them, and the pty of one card port.
#pragma once

#include "pty.h"

#include <termios.h>

#include <string>

namespace ttyd {

using serialline::CharTime;
using serialline::Line;
using serialline::LineText;
using serialline::Parity;

// Opens the pty of a card port: raw, at `line`, and with gid >= 0 given to
// that group with read and write; otherwise only the daemon's user may open
// it. The master is in packet mode and the line reports each change of its
// settings (EXTPROC), so a change comes in order with the bytes read.
bool OpenPortPty(ptylink::Pty* pty, const Line& line, int gid, std::string* why);

// Whether the program's settings ask the kernel's line discipline to work on
// what comes from the card: XON/XOFF flow control, CR and NL mappings,
// cooked mode, echo, signals. EXTPROC would switch all of that off.
bool WantsLineDiscipline(const termios& t);

// Sets EXTPROC while the program's settings leave the kernel nothing to do
// on input, so each later change is reported, and clears it otherwise.
// Returns whether the line reports its changes now.
bool SettleReporting(const ptylink::Pty& pty);
// Whether SettleReporting would have the line report.
bool WantsReports(const ptylink::Pty& pty);

} // namespace ttyd
