// The program's message reporter: modal Qt message boxes with an OK button,
// owned by the dialog that asks (or by nothing), shown on the user-interface
// thread whatever thread asks.
#pragma once

#include "platform/MessageReporter.h"

namespace plat {

class QtMessageReporter : public MessageReporter {
public:
    void Show(const MessageBoxCall& call) override;
};

} // namespace plat
