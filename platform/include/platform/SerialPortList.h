// SPDX-License-Identifier: MIT
// The PC's serial ports: real UART devices from sysfs and the pseudo-terminals
// that cardsim publishes, each known by its device path and by a port number
// that opens it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

struct PortScanRoots {
    std::string sysClassTty = "/sys/class/tty";
    std::string devDir = "/dev";
    // Folders where cardsim publishes its UARTs; each is searched with one
    // level of subfolders.
    std::vector<std::string> cardsimBases;
};

// cardsim's base folders: $CARDSIM_PTY_DIR alone when set, else those of
// /run/cardsim, $XDG_RUNTIME_DIR/cardsim and /tmp/cardsim-<uid> that exist.
std::vector<std::string> DefaultCardsimBases();
PortScanRoots DefaultScanRoots();

// Device paths in display order: every tty with a device behind it in sysfs
// (a serial-core port only when its UART type is known) and rfcomm ttys, in
// natural name order (ttyS2 before ttyS10); then cardsim's links, likewise.
// A cardsim folder that another user could change is skipped.
std::vector<std::string> ScanPortPaths(const PortScanRoots& roots);
// The name that fits the port list: the device's own name (ttyUSB0), or for
// a cardsim link its folder and name (veth0/card0-uart1).
std::string PortShortName(const std::string& path, const PortScanRoots& roots);

// Port numbers are handed out per process, once per path, starting at 1; 0
// never names a port. The same path always gets the same number.
uint32_t PortNumberForPath(const std::string& path);
// The path of a number handed out before, or an empty string.
std::string PortPathForNumber(uint32_t number);
// How messages name a port: its path, or the number when it has none.
std::string PortDisplayName(uint32_t number);

struct PortListEntry {
    std::string path;
    std::string shortName;
    uint32_t number;
};
std::vector<PortListEntry> ListPorts(const PortScanRoots& roots);

} // namespace plat
