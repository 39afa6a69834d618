// SPDX-License-Identifier: MIT
#include "veth_link.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(VethLink, JoinsTwoNamespacesAndCleansUp) {
    if (!testsupport::RunningAsRoot()) {
        GTEST_SKIP() << "needs root to create network namespaces";
    }
    std::string why;
    std::string nsA;
    {
        // The inner scope ends `link` before the last check, so its destructor's namespace
        // deletion is what that check verifies.
        auto link = testsupport::VethLink::Create("vt", &why);
        ASSERT_NE(link, nullptr) << why;
        nsA = link->NamespaceA();
        auto a = link->MacA();
        auto b = link->MacB();
        EXPECT_NE(a, b);
        EXPECT_NE(a, (std::array<uint8_t, 6>{}));
        EXPECT_EQ(link->RunInA("test -d /sys/class/net/" + link->InterfaceA()), 0);
        // B's interface must not appear in A's /sys: each namespace sees only its own end.
        EXPECT_NE(link->RunInA("test -d /sys/class/net/" + link->InterfaceB()), 0);
        EXPECT_TRUE(link->SetUp(true, false));
        EXPECT_EQ(link->RunInA("ip link show " + link->InterfaceA() + " | grep -q DOWN"), 0);
        pid_t pid = link->SpawnInB({"sh", "-c", "test -d /sys/class/net/" + link->InterfaceB()});
        EXPECT_EQ(testsupport::WaitChild(pid), 0);
    }
    // grep -qw exits nonzero when no listed namespace matches the whole name, meaning the
    // destructor removed it.
    EXPECT_NE(std::system(("ip netns list | grep -qw " + nsA).c_str()), 0);
}

} // namespace
