// SPDX-License-Identifier: MIT
// A published card port and its card, as the daemon's loop and its two
// directions share them.
#pragma once

#include "line.h"
#include "linkdir.h"
#include "options.h"
#include "to_card_state.h"
#include "to_program_state.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ttyd {

struct Port {
    Port(size_t buffer, size_t ahead) : toCard(ahead), toProgram(buffer) {}

    int global = 0;
    uint64_t key = 0; // in the daemon's epoll set
    int index = 0;    // on its card
    size_t card = 0;
    ptylink::Pty pty;
    std::string link;    // port<global>
    std::string macLink; // port<index> in the card's folder, once its MAC is known
    uint32_t events = 0; // what the loop watches on the master

    ToCardState toCard;
    ToProgramState toProgram;
};

struct Card {
    int firstPort = 0;
    int portCount = 0;
    bool online = false;
    bool macKnown = false;
    Mac mac{};
    Clock::time_point awaySince{}; // when it was found away
    bool dropping = false;         // away longer than the hold bound
    uint64_t droppedBefore = 0;    // its ports' failedBytes when it went away
    std::unique_ptr<ptylink::LinkDir> dir;
};

} // namespace ttyd
