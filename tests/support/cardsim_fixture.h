// SPDX-License-Identifier: MIT
// A test over a veth link with cardsim on end B and the test itself in
// namespace A, in the harness's in-process mode (link_child.h says which mode
// to use when). Skipped without root (namespaces need it).
#pragma once

#include "cardsim_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {

class CardsimFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RunningAsRoot()) {
            GTEST_SKIP() << "needs root to create network namespaces";
        }
    }
    // Brings up the link and cardsim with args, then enters namespace A.
    // Call through ASSERT_NO_FATAL_FAILURE: the test cannot go on without it.
    void StartCardsim(const std::string& tag, const std::vector<std::string>& args,
                      const std::string& log = "") {
        std::string why;
        ASSERT_TRUE(m_card.Start(tag, m_program, args, &why, log)) << why;
        m_link = m_card.link.get();
        m_sim = m_card.sim.get();
        ASSERT_TRUE(m_link->EnterA());
    }
    void TearDown() override {
        if (m_link != nullptr) {
            m_link->LeaveToOriginal();
        }
    }

    explicit CardsimFixture(std::string program) : m_program(std::move(program)) {}

    CardsimOnLink m_card;
    VethLink* m_link = nullptr;
    CardsimRunner* m_sim = nullptr;

private:
    std::string m_program;
};

} // namespace testsupport
