// Adapters and the library's threads: load opens every Ethernet adapter and
// starts one receive thread per opened adapter and the watchdog; unload stops
// them and frees everything.
#pragma once

#include "registry.h"

#include <cstdint>

namespace linnet {

int EnumerateAdapters();
int QueryAdapterMac(int32_t index, uint8_t mac[6]);
int OpenAdapter(int32_t index);

// Load answers false only when the watchdog could not be started; the library
// then stays without adapters.
bool Load();
void Unload();

inline constexpr int kReadTimeoutMs = 40;
inline constexpr int kWatchdogPeriodMs = 200;
inline constexpr int kStopRounds = 200;

} // namespace linnet
