// SPDX-License-Identifier: MIT
// Support for the card link tests that cross a real link, in the re-run mode
// of link_child.h: each test runs twice, the second time inside namespace A,
// where the test body loads the library with dlopen; the card side (a
// raw-socket peer or cardsim) lives in B.
#pragma once

#include "cardsim_runner.h"
#include "frames.h"
#include "link_child.h"
#include "linnet_loader.h"
#include "raw_socket.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace cardlinktest {

using testsupport::CardsimRunner;
using testsupport::Linnet;
using testsupport::WaitUntil;

using testsupport::EnvOr;
using testsupport::InLinkChild;

// The test body inside namespace A (link_child.h): true in the inner run,
// which goes on with the body; in the outer run a skip without root, else
// the inner run's result as this test's, and false.
bool RunInsideNamespaceA();

// A raw packet socket on the link's end B playing a card.
class RawPeer : public testsupport::RawSocket {
public:
    bool Open(std::string* why);
    // Sends to broadcast with the header checksum set, padded to the minimum.
    bool Transmit(Bytes frame) const;
};

// A test that loads the library on demand.
class LinnetTest : public ::testing::Test {
protected:
    explicit LinnetTest(const char* linnetPath) : m_path(linnetPath) {}
    // Loads the library from its path; a test failure when it does not load.
    bool Load();

    Linnet m_lib;

private:
    const char* m_path;
};

// Opens a published UART raw, non-blocking.
int OpenUart(const std::string& path);
// Reads from fd until `want` bytes came or timeout passes.
Bytes ReadFor(int fd, size_t want, int timeoutMs);

using Clock = std::chrono::steady_clock;
inline long MsSince(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

} // namespace cardlinktest
