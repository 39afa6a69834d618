// SPDX-License-Identifier: MIT
// Following the kernel's link events: a thread woken by a netlink socket
// opens an adapter that appears or comes up after load and closes one whose
// interface goes, keeping its record for its return.
#pragma once

#include "adapter_lock.h"

namespace linnet {

// Subscribes to the link events; done before the device list is read, so no
// change between the two goes unseen. False when netlink is not available:
// the adapters then stay as load found them.
bool OpenLinkEvents();
// Starts the thread that follows them; false when it cannot start.
bool StartLinkWatch();
// Tells it to end without waiting, so that it ends while unload stops the
// other threads.
void AskLinkWatchToEnd();
// Stops it within the deadline (see StopThread) and closes the socket.
bool StopLinkWatch(bool bounded, Deadline deadline);
// Child side of fork: the parent's thread is not here and its socket must
// not be read. Async-signal-safe calls only.
void ForgetLinkWatchAfterFork();

} // namespace linnet
