// SPDX-License-Identifier: MIT
#include "wire_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace cardlinktest {

namespace {

constexpr uint16_t kEtherType = 0xA55A;

} // namespace

bool RunInsideNamespaceA() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The filter makes the inner run execute only this test, e.g. "--gtest_filter=Suite.Name".
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    int status = -1;
    std::string why;
    switch (testsupport::RunInNamespaceA("lnw", {filter}, 90, &status, &why)) {
    case testsupport::LinkRun::Inside:
        return true;
    case testsupport::LinkRun::Skipped:
        // GTEST_SKIP returns from the function it is in and needs one returning void, so the
        // lambda lets this bool function mark the test skipped.
        [&] { GTEST_SKIP() << why; }();
        return false;
    case testsupport::LinkRun::Ran:
        break;
    }
    // The first check reports why when no status came back; the second reports a failing inner
    // run.
    EXPECT_GE(status, 0) << why;
    EXPECT_EQ(status, 0) << "the run inside namespace A failed";
    return false;
}

bool RawPeer::Open(std::string* why) {
    return RawSocket::Open(testsupport::LinkNamespaceB(), testsupport::LinkInterfaceB(), kEtherType,
                           why);
}

bool RawPeer::Transmit(Bytes frame) const {
    // Broadcast, so the frame reaches the capture whatever its address.
    std::fill(frame.begin(), frame.begin() + 6, 0xFF);
    FixHeaderChecksum(frame);
    // Padding comes after the checksum, with zeros up to the 60-byte Ethernet minimum without FCS.
    if (frame.size() < 60) {
        frame.resize(60, 0);
    }
    return Send(frame);
}

bool LinnetTest::Load() {
    std::string why;
    if (!m_lib.Load(m_path, &why)) {
        // A load failure fails the current test but lets it continue; callers decide whether to
        // stop.
        ADD_FAILURE() << why;
        return false;
    }
    return true;
}

int OpenUart(const std::string& path) {
    return testsupport::OpenRawLine(path);
}

Bytes ReadFor(int fd, size_t want, int timeoutMs) {
    const std::string got = testsupport::ReadFor(fd, want, timeoutMs);
    return Bytes(got.begin(), got.end());
}

} // namespace cardlinktest
