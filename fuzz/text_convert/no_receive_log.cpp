// SPDX-License-Identifier: MIT
// The fuzzers never append to a receive log; the conversion file's one call
// into the widget must still link without Qt Widgets.
#include "platform/ReceiveLog.h"

#include <cstdlib>

namespace plat {

void ReceiveLog::Append(const QString&, Wrap) {
    std::abort();
}

} // namespace plat
