// SPDX-License-Identifier: MIT
// Adapters and the library's threads: load opens every Ethernet adapter and
// starts one receive thread per opened adapter and the watchdog; a link
// thread then opens adapters that appear or come up and closes those that
// go (links.h); unload stops them all and frees everything.
#pragma once

#include "registry.h"

#include <cstdint>
#include <mutex>

struct LinnetAdapterInfo;

namespace linnet {

// Reads the device list and creates one adapter record per entry; none when
// the list cannot be read.
void EnumerateAdapters();
// The adapter's MAC address; left as it is (zero) when it cannot be read.
void QueryAdapterMac(int32_t index, uint8_t mac[6]);
// Opens one adapter and starts its receive thread; an adapter that cannot be
// opened (no interface of its name, a link that is down, no Ethernet) stays
// closed and silent.
void OpenAdapter(int32_t index);
// Opens a capture for the library's frames on a network interface; null when
// it cannot be captured on (down, gone, no Ethernet).
pcap_t* OpenCapture(const char* device);
// Gives the record an open capture (its name must be set) and starts its
// receive thread; false, with the capture closed, when no thread starts.
// Keys the adapter lock first, holding the adapter's turn; `stopFd` readable
// gives that wait up (the library unloads).
bool AttachCapture(AdapterRecord& adapter, pcap_t* capture, int stopFd);
// An adapter whose interface went: stops its receive thread, closes its
// capture and transmit socket, and keeps the record for its return. False
// when `stopFd` became readable first (the thread was inside a port
// callback and the library unloads): the adapter is left to the unload.
bool CloseGoneAdapter(AdapterRecord& adapter, int stopFd);
// Renames a closed record without cards, for an interface it now stands for.
void RenameAdapter(AdapterRecord& adapter, const char* name);

// Guards each record's deviceName, ifIndex, opened and openCount against the
// extension's readers; only the thread that opens and closes adapters (load,
// the link thread, a child's first call) writes them.
std::mutex& AdapterStateMutex();
// The extension's view of one record; false for an index outside the table.
bool DescribeAdapter(int32_t index, LinnetAdapterInfo* info);

// Frames the kernel dropped on the adapter's capture for want of room.
uint64_t KernelDropped(AdapterRecord& adapter);

// Starts a thread of the library with every signal blocked, so the host's
// handlers keep running on its own threads.
bool StartThread(pthread_t* thread, void* (*body)(void*), void* arg);
// Signals a thread to end and waits until the deadline for it to say so.
// Answers true once it has ended and been joined. A thread still running
// then is inside a port callback: with `bounded` it is detached and left
// running (the process is exiting), otherwise it is joined all the same,
// because returning would unmap the code it runs.
bool StopThread(pthread_t thread, const std::atomic<uint32_t>& ended, int eventFd, bool bounded,
                Deadline deadline);

bool StartWatchdog();
// Stop the library's threads. Each answers whether its thread ended and was
// joined; with `bounded` a thread still inside a port callback at the
// deadline is left running. Unload gives all of them one deadline.
bool StopWatchdog(bool bounded, Deadline deadline);
bool StopReceiveThread(AdapterRecord& adapter, bool bounded, Deadline deadline);
// Closes the capture and the stop request; the receive thread must be gone.
void CloseAdapter(AdapterRecord& adapter);
// A fresh stop request for a record that has none (a child of fork).
void RenewStopRequest(AdapterRecord& adapter);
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
