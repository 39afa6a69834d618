// SPDX-License-Identifier: MIT
// Adapters and the library's threads: load opens every Ethernet adapter and
// starts one receive thread per opened adapter and the watchdog; unload stops
// them and frees everything.
#pragma once

#include "registry.h"

#include <cstdint>

namespace linnet {

// Reads the device list and creates one adapter record per entry; none when
// the list cannot be read.
void EnumerateAdapters();
// The adapter's MAC address; left as it is (zero) when it cannot be read.
void QueryAdapterMac(int32_t index, uint8_t mac[6]);
// Opens one adapter and starts its receive thread; an adapter that cannot be
// opened stays closed and silent.
void OpenAdapter(int32_t index);

// Frames the kernel dropped on the adapter's capture for want of room.
uint64_t KernelDropped(AdapterRecord& adapter);

bool StartWatchdog();
// Stop the library's threads. Each answers whether its thread ended and was
// joined; with `bounded` a thread still inside a port callback at the
// deadline is left running. Unload gives all of them one deadline.
bool StopWatchdog(bool bounded, Deadline deadline);
bool StopReceiveThread(AdapterRecord& adapter, bool bounded, Deadline deadline);
// Closes the capture and the stop request; the receive thread must be gone.
void CloseAdapter(AdapterRecord& adapter);
void FreeDeviceList();
// Child side of fork: the parent's threads are not in this process, and its
// captures and stop requests must not be used. Async-signal-safe calls only.
void ForgetThreadsAfterFork();

inline constexpr int kReadTimeoutMs = 40;
// A card's largest frame: a CardStatus and a PortData of a full receive
// buffer behind one header (1820 bytes); longer frames are cut to this.
inline constexpr int kSnapshotLength = 2048;
inline constexpr int kCaptureRingBytes = 8 << 20;
inline constexpr uint32_t kWatchdogLongestSleepMs = 1000;
// How long unload waits for the threads and calls, all of them together.
inline constexpr int kStopBoundMs = 200;

} // namespace linnet
