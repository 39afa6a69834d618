// SPDX-License-Identifier: MIT
// A pseudo-terminal pair standing in for a serial line: the test holds the
// master (the far end of the line) and the program under test opens path.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace testsupport {

// Reads fd until count bytes came or nothing more arrives within quiet.
std::string ReadUntilQuiet(int fd, std::size_t count, std::chrono::milliseconds quiet);

class PtyPair {
public:
    enum class Slave {
        Close,   // only the program under test opens the line
        Keep,    // held open too, so the master never sees a hang-up between opens
        KeepRaw, // held open and in raw mode, for a reader that does not set it
    };
    // The master is in raw mode; path stays empty when no pty is available.
    explicit PtyPair(Slave slave = Slave::Close);
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // The far end goes away: a hang-up for the program under test.
    void CloseMaster();
    // Writes every byte into the line (a test failure otherwise).
    void Write(const std::string& bytes) const;
    // Reads from the master until count bytes came or nothing more arrives
    // within quiet.
    std::string Read(std::size_t count,
                     std::chrono::milliseconds quiet = std::chrono::milliseconds(2000)) const;
    // Bytes written into the line that the program has not read yet, or -1.
    int Unread() const;

    int master = -1;
    int slave = -1;
    std::string path;
};

// One end of a wire to the PC port: the pty master, the slave published as a
// link `name` in `dir` the way cardsim publishes its UARTs.
class LinkedPtyPair : public PtyPair {
public:
    LinkedPtyPair(const std::string& dir, const std::string& name);
    std::string link; // empty when no pty is available
};

} // namespace testsupport
