// SPDX-License-Identifier: MIT
// Two private network namespaces joined by a veth pair, for tests whose
// traffic must cross a real link. Needs root; every name is unique to the
// creating process so parallel runs never collide.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

bool RunningAsRoot();

class VethLink {
public:
    // Creates namespaces "<tag>a<pid>" and "<tag>b<pid>" with one veth end in
    // each, both up. Returns null and sets *why on failure.
    static std::unique_ptr<VethLink> Create(const std::string& tag, std::string* why);
    ~VethLink();
    VethLink(const VethLink&) = delete;
    VethLink& operator=(const VethLink&) = delete;

    const std::string& NamespaceA() const { return m_nsA; }
    const std::string& NamespaceB() const { return m_nsB; }
    const std::string& InterfaceA() const { return m_ifA; }
    const std::string& InterfaceB() const { return m_ifB; }
    std::array<uint8_t, 6> MacA() const;
    std::array<uint8_t, 6> MacB() const;

    // Moves the calling thread into namespace A or B. Threads started later
    // inherit it, so call this before loading anything that starts threads.
    // /sys still shows the original namespace: code that reads sysfs must
    // run in a process started with SpawnInA/SpawnInB instead.
    bool EnterA() const;
    bool EnterB() const;
    // Returns the calling thread to the namespace it had at Create().
    bool LeaveToOriginal() const;

    // Starts argv in namespace B (or A) through "ip netns exec", with that
    // namespace's /sys; returns the child's pid, or -1.
    pid_t SpawnInB(const std::vector<std::string>& argv) const;
    pid_t SpawnInA(const std::vector<std::string>& argv) const;

    // Sets the link of one end up or down (true = end A).
    bool SetUp(bool endA, bool up) const;
    // Deletes the veth pair while the namespaces stay.
    bool RemovePair() const;

    // Runs a shell command inside namespace A/B and returns its exit status.
    int RunInA(const std::string& command) const;
    int RunInB(const std::string& command) const;

private:
    VethLink() = default;
    static bool EnterNamespace(const std::string& path);

    std::string m_nsA, m_nsB, m_ifA, m_ifB;
    int m_originalNs = -1;
};

// Starts argv in the named namespace through "ip netns exec" (that
// namespace's /sys too); returns the child's pid, or -1.
pid_t SpawnInNamespace(const std::string& ns, const std::vector<std::string>& argv);
// Waits for a child and returns its exit status (or 128 + signal).
int WaitChild(pid_t pid);
// Sends SIGTERM, waits up to timeoutMs, then SIGKILL; reaps the child.
void StopChild(pid_t pid, int timeoutMs = 2000);

} // namespace testsupport
