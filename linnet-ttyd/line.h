// SPDX-License-Identifier: MIT
// The line settings a program sets on its end of a pty, as the card takes
// them, and the pty of one card port.
#pragma once

#include "pty.h"

#include <string>

namespace ttyd {

using ptyline::Line;

std::string LineText(const Line& l); // "9600 8E2"

// Opens the pty of a card port: raw, at `line`, and with gid >= 0 given to
// that group with read and write; otherwise only the daemon's user may open
// it.
bool OpenPortPty(ptyline::Pty* pty, const Line& line, int gid, std::string* why);

} // namespace ttyd
