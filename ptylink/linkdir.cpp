// SPDX-License-Identifier: MIT
#include "linkdir.h"

#include "process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ptylink {

namespace {

bool PlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

LinkDir::~LinkDir() {
    Close();
}

bool LinkDir::Open(const std::string& path, std::string* why) {
    Close();
    if (path.empty()) {
        *why = "no directory given";
        return false;
    }
    // Create each missing component; existing ones are taken as they are.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            const std::string part = path.substr(0, at);
            if (mkdir(part.c_str(), 0755) == 0) {
                // Readable by every user's serial program, whatever our umask;
                // through a descriptor, so a swapped-in link is never followed.
                const int fd = open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                    fchmod(fd, 0755);
                    close(fd);
                }
            } else if (errno != EEXIST) {
                *why = Errno("cannot create " + part);
                return false;
            }
        }
    }
    // A planted link in place of the directory is refused, as is a directory
    // someone else owns or can write to.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat named {};
        if (errno == ENOTDIR && lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
            *why = path + " is a symbolic link; refusing to publish links through it";
        } else {
            *why = Errno("cannot open directory " + path);
        }
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        *why = path + " is not owned by this user; refusing to publish links in it";
        close(fd);
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = path + " is writable by others; refusing to publish links in it";
        close(fd);
        return false;
    }
    m_fd = fd;
    m_path = path;
    return true;
}

bool LinkDir::Publish(const std::string& name, const std::string& target, std::string* why) {
    if (m_fd < 0) {
        *why = "no directory open for " + name;
        return false;
    }
    if (!PlainName(name)) {
        *why = "'" + name + "' is not a plain file name";
        return false;
    }
    // Link under a private name, then rename over the final name: an existing
    // file or planted link there is replaced, never followed.
    const std::string tmp = "." + name + ".tmp" + std::to_string(getpid());
    unlinkat(m_fd, tmp.c_str(), 0);
    if (symlinkat(target.c_str(), m_fd, tmp.c_str()) != 0) {
        *why = Errno("cannot create link " + m_path + "/" + tmp);
        return false;
    }
    if (renameat(m_fd, tmp.c_str(), m_fd, name.c_str()) != 0) {
        *why = Errno("cannot publish " + m_path + "/" + name);
        unlinkat(m_fd, tmp.c_str(), 0);
        return false;
    }
    return true;
}

void LinkDir::Withdraw(const std::string& name, const std::string& target) {
    if (m_fd < 0 || !PlainName(name)) {
        return;
    }
    char now[4096];
    const ssize_t n = readlinkat(m_fd, name.c_str(), now, sizeof now - 1);
    if (n > 0) {
        now[n] = '\0';
        if (target == now) {
            unlinkat(m_fd, name.c_str(), 0);
        }
    }
}

void LinkDir::Close() {
    if (m_fd < 0) {
        return;
    }
    close(m_fd);
    m_fd = -1;
    rmdir(m_path.c_str()); // only when empty; others' files stay
    m_path.clear();
}

} // namespace ptylink
