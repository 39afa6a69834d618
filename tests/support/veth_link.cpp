// SPDX-License-Identifier: MIT
#include "veth_link.h"

#include "argv.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

// std::system runs the command through sh with its output discarded; the raw status is decoded
// like waitpid's: exit code, 128 plus the signal when killed, or -1 when no shell could start.
int Shell(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    if (rc == -1) {
        return -1;
    }
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

// Text that does not hold six hex fields, such as the empty output of a failed read, leaves the
// result all zeros; each field is cut to its low byte.
std::array<uint8_t, 6> ParseMac(const std::string& text) {
    std::array<uint8_t, 6> mac{};
    unsigned v[6] = {};
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) ==
        6) {
        for (int i = 0; i < 6; ++i) {
            mac[i] = static_cast<uint8_t>(v[i]);
        }
    }
    return mac;
}

// Goes through "ip netns exec" because only there is the namespace's own /sys mounted; the
// trailing newline in the output is ignored by sscanf.
std::string ReadMacIn(const std::string& ns, const std::string& ifname) {
    std::string cmd = "ip netns exec " + ns + " cat /sys/class/net/" + ifname + "/address";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[64];
        while (fgets(buf, sizeof buf, p)) {
            out += buf;
        }
        pclose(p);
    }
    return out;
}

} // namespace

bool RunningAsRoot() {
    return geteuid() == 0;
}

std::unique_ptr<VethLink> VethLink::Create(const std::string& tag, std::string* why) {
    std::unique_ptr<VethLink> link(new VethLink);
    // Example: tag "vt" and pid 4242 give namespaces "vta4242" and "vtb4242" and interfaces
    // "vtA4242" and "vtB4242".
    const std::string id = std::to_string(getpid());
    link->m_nsA = tag + "a" + id;
    link->m_nsB = tag + "b" + id;
    // Interface names are limited to 15 characters.
    link->m_ifA = (tag.substr(0, 4) + "A" + id).substr(0, 15);
    link->m_ifB = (tag.substr(0, 4) + "B" + id).substr(0, 15);
    // Opened before any namespace switch so LeaveToOriginal can come back; if the open fails it
    // stays -1 and LeaveToOriginal answers false.
    link->m_originalNs = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);

    const std::string& a = link->m_nsA;
    const std::string& b = link->m_nsB;
    // Removes namespaces left from an earlier process with the same pid; failures here are
    // expected and ignored.
    Shell("ip netns del " + a);
    Shell("ip netns del " + b);
    // The && chain stops at the first failing step; returning null then destroys `link`, whose
    // destructor deletes whatever namespaces were made.
    bool ok = Shell("ip netns add " + a) == 0 && Shell("ip netns add " + b) == 0 &&
              Shell("ip link add " + link->m_ifA + " netns " + a + " type veth peer name " +
                    link->m_ifB + " netns " + b) == 0 &&
              Shell("ip -n " + a + " link set " + link->m_ifA + " up") == 0 &&
              Shell("ip -n " + b + " link set " + link->m_ifB + " up") == 0 &&
              Shell("ip -n " + a + " link set lo up") == 0 &&
              Shell("ip -n " + b + " link set lo up") == 0;
    if (!ok) {
        if (why) {
            *why = "could not create namespaces and veth pair (needs root and iproute2)";
        }
        return nullptr;
    }
    return link;
}

VethLink::~VethLink() {
    // The calling thread is moved back before the namespaces are deleted.
    LeaveToOriginal();
    if (m_originalNs >= 0) {
        close(m_originalNs);
    }
    Shell("ip netns del " + m_nsA);
    Shell("ip netns del " + m_nsB);
}

std::array<uint8_t, 6> VethLink::MacA() const {
    return ParseMac(ReadMacIn(m_nsA, m_ifA));
}
std::array<uint8_t, 6> VethLink::MacB() const {
    return ParseMac(ReadMacIn(m_nsB, m_ifB));
}

bool VethLink::EnterNamespace(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // setns with CLONE_NEWNET moves only the calling thread; the fd can be closed at once since
    // the switch stays.
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

bool VethLink::EnterA() const {
    return EnterNamespace("/run/netns/" + m_nsA);
}
bool VethLink::EnterB() const {
    return EnterNamespace("/run/netns/" + m_nsB);
}
bool VethLink::LeaveToOriginal() const {
    return m_originalNs >= 0 && setns(m_originalNs, CLONE_NEWNET) == 0;
}

pid_t SpawnInNamespace(const std::string& ns, const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return -1;
    }
    // "ip netns exec" also mounts the namespace's own /sys, which sysfs
    // readers (device lists, MAC addresses) need.
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    // The argument array is built before fork, so the child only calls execvp and _exit.
    const std::vector<char*> args = ArgvOf(full);
    pid_t pid = fork();
    if (pid == 0) {
        execvp(args[0], args.data());
        // Exit 127 when the program cannot be started, which WaitChild reports as 127.
        _exit(127);
    }
    // fork failure returns -1 here too, matching the empty-argv case.
    return pid;
}

pid_t VethLink::SpawnInA(const std::vector<std::string>& argv) const {
    return SpawnInNamespace(m_nsA, argv);
}
pid_t VethLink::SpawnInB(const std::vector<std::string>& argv) const {
    return SpawnInNamespace(m_nsB, argv);
}

bool VethLink::SetUp(bool endA, bool up) const {
    const std::string& ns = endA ? m_nsA : m_nsB;
    const std::string& ifname = endA ? m_ifA : m_ifB;
    return Shell("ip -n " + ns + " link set " + ifname + (up ? " up" : " down")) == 0;
}

bool VethLink::RemovePair() const {
    // Deleting one end of a veth pair also removes its peer in namespace B.
    return Shell("ip -n " + m_nsA + " link del " + m_ifA) == 0;
}

int VethLink::RunInA(const std::string& command) const {
    return Shell("ip netns exec " + m_nsA + " sh -c '" + command + "'");
}
int VethLink::RunInB(const std::string& command) const {
    return Shell("ip netns exec " + m_nsB + " sh -c '" + command + "'");
}

int WaitChild(pid_t pid) {
    int status = 0;
    // Any waitpid result other than this pid, such as an error, gives -1.
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void StopChild(pid_t pid, int timeoutMs) {
    // kill with pid 0 or -1 would signal a whole process group or every process, so such pids are
    // refused.
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    // Polls with WNOHANG every 10 ms so a child that stops on SIGTERM is reaped early; with the
    // default 2000 ms that is about 200 polls before SIGKILL and a blocking wait.
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

} // namespace testsupport
