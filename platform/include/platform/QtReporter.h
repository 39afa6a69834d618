// SPDX-License-Identifier: MIT
// The program's message reporter: Qt message boxes with an OK button, owned
// by the dialog that asks (or by nothing), shown on the user-interface thread
// whatever thread asks; modal, or modeless for a worker that must not freeze
// the dialog while it waits.
#pragma once

#include "platform/MessageReporter.h"

namespace plat {

class QtMessageReporter : public MessageReporter {
public:
    void Show(const MessageBoxCall& call) override;
    void ShowModeless(const MessageBoxCall& call, std::function<void()> dismissed) override;
};

} // namespace plat
