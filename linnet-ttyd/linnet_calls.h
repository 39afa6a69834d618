// SPDX-License-Identifier: MIT
// The card link library, loaded when the daemon starts rather than with the
// program: loading it opens a capture on every adapter, which `--status`,
// `--help` and a refused start have no use for.
#pragma once

#include <string>

namespace ttyd {

// Loads liblinnet and binds the calls of linnet.h that the daemon makes; the
// daemon's code calls them by their usual names. False with *why when the
// library or one of its calls is missing.
bool LoadLinnet(std::string* why);

} // namespace ttyd
