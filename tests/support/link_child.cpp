// SPDX-License-Identifier: MIT
#include "link_child.h"

#include "veth_link.h"

#include <unistd.h>

#include <cstdlib>

namespace testsupport {

namespace {

// Environment variables through which the outer run hands the mode and the link's names to the
// inner run.
constexpr const char* kChild = "TEST_LINK_CHILD";
constexpr const char* kNsB = "TEST_LINK_NS_B";
constexpr const char* kIfA = "TEST_LINK_IF_A";
constexpr const char* kIfB = "TEST_LINK_IF_B";

// The outer half: creates the link (names from tag) and runs this program
// with args inside namespace A. Returns the inner run's exit status, or -1
// with *why when it could not start.
int RerunInNamespaceA(const std::string& tag, const std::vector<std::string>& args,
                      std::string* why) {
    auto link = VethLink::Create(tag, why);
    if (!link) {
        return -1;
    }
    // Set before spawning so the inner run inherits them; only the mode flag is removed
    // afterwards, so this process does not take itself for the inner run.
    setenv(kChild, "1", 1);
    setenv(kNsB, link->NamespaceB().c_str(), 1);
    setenv(kIfA, link->InterfaceA().c_str(), 1);
    setenv(kIfB, link->InterfaceB().c_str(), 1);
    // The inner run is this same program, with the given arguments after its own path.
    std::vector<std::string> argv = {SelfPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = link->SpawnInA(argv);
    unsetenv(kChild);
    if (pid <= 0) {
        *why = "cannot start the run inside namespace A";
        return -1;
    }
    // The link is released only when this returns, after the inner run has ended, so the inner run
    // never loses its link.
    return WaitChild(pid);
}

} // namespace

std::string EnvOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

std::string SelfPath() {
    char buf[4096];
    // readlink does not end the text with a zero, so the string is built from the returned length;
    // a failed read gives an empty path.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool InLinkChild() {
    return std::getenv(kChild) != nullptr;
}

LinkRun RunInNamespaceA(const std::string& tag, const std::vector<std::string>& args,
                        unsigned guardSeconds, int* status, std::string* why) {
    if (InLinkChild()) {
        // The inner run goes on with the body; the alarm's default action ends it if it hangs past
        // guardSeconds.
        alarm(guardSeconds);
        return LinkRun::Inside;
    }
    if (!RunningAsRoot()) {
        *why = "needs root to create network namespaces and a veth pair";
        return LinkRun::Skipped;
    }
    *status = RerunInNamespaceA(tag, args, why);
    return LinkRun::Ran;
}

std::string LinkNamespaceB() {
    // Empty outside the inner run, where the variable is not set.
    return EnvOr(kNsB);
}
std::string LinkInterfaceA() {
    return EnvOr(kIfA);
}
std::string LinkInterfaceB() {
    return EnvOr(kIfB);
}

} // namespace testsupport
