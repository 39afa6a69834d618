// SPDX-License-Identifier: MIT
// cardsim's names for the bounded little-endian helpers.
#pragma once

#include "lebytes.h"

namespace cardsim {

using lebytes::Load16;
using lebytes::Load32;
using lebytes::Mac;
using lebytes::Store16;
using lebytes::Store32;

} // namespace cardsim
