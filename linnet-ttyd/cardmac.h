// SPDX-License-Identifier: MIT
// Learns a card's MAC address, which the library's calls do not tell: the
// daemon watches its own outgoing port settings command and reads the
// address it went to.
#pragma once

#include "line.h"
#include "options.h"

#include <optional>
#include <string>

namespace ttyd {

class MacWatch {
public:
    MacWatch() = default;
    ~MacWatch();
    MacWatch(const MacWatch&) = delete;
    MacWatch& operator=(const MacWatch&) = delete;

    // A packet socket that sees only outgoing port settings commands.
    bool Open(std::string* why);
    int Fd() const { return m_fd; }
    // Throws away what is queued (before a new question).
    void Drain() const;
    // Reads the queued frames; answers the destination of the one that set
    // port offset 0 to `line`.
    std::optional<Mac> Find(const Line& line) const;

private:
    int m_fd = -1;
};

} // namespace ttyd
