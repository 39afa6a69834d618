// SPDX-License-Identifier: MIT
// The line settings a program sets on its end of a pty, as the card takes
// them, and the pty of one card port.
#pragma once

#include "pty.h"

#include <chrono>
#include <string>

namespace ttyd {

using ptylink::Line;

std::string LineText(const Line& l); // "9600 8E2"

// How long the line takes for one character: start bit, data bits, parity
// bit, stop bits. Rounded up, so a count of line time is never short.
std::chrono::nanoseconds CharTime(const Line& l);

// Opens the pty of a card port: raw, at `line`, and with gid >= 0 given to
// that group with read and write; otherwise only the daemon's user may open
// it. The master is in packet mode and the line reports each change of its
// settings (EXTPROC), so a change comes in order with the bytes read.
bool OpenPortPty(ptylink::Pty* pty, const Line& line, int gid, std::string* why);

// Puts the change reports back when a program has switched them off with
// the rest of its local flags.
void KeepReporting(const ptylink::Pty& pty);

} // namespace ttyd
