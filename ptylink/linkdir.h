// SPDX-License-Identifier: MIT
// A directory of symbolic links that name devices (pseudo-terminals) for other
// programs. Safe in a shared place such as /run: a directory planted as a
// link, owned by someone else or writable by others is refused, and a link is
// put in place atomically, replacing (never following) whatever had its name.
#pragma once

#include <string>

namespace ptylink {

class LinkDir {
public:
    LinkDir() = default;
    ~LinkDir(); // Close()
    LinkDir(const LinkDir&) = delete;
    LinkDir& operator=(const LinkDir&) = delete;

    // Creates the missing components of path (mode 0755) and opens it. Returns
    // false with *why when it cannot be created or is not ours alone.
    bool Open(const std::string& path, std::string* why);
    bool IsOpen() const { return m_fd >= 0; }
    const std::string& Path() const { return m_path; }

    // Makes path/name a link to target. name is a plain file name.
    bool Publish(const std::string& name, const std::string& target, std::string* why);
    // Removes path/name, but only while it still points at target: a link
    // someone else has put there since stays.
    void Withdraw(const std::string& name, const std::string& target);
    // Closes the directory and removes it when nothing is left in it.
    void Close();

private:
    std::string m_path;
    int m_fd = -1;
};

} // namespace ptylink
