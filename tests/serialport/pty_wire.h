// SPDX-License-Identifier: MIT
// The far end of a serial line for tests: a pseudo-terminal master with a
// thread that feeds it a byte stream and one that collects what the PC side
// writes. The slave stays open here as well, so the master never sees a
// hang-up between two opens of the line.
#pragma once

#include "pty_pair.h"
#include "stream_check.h"
#include "wait.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace reliability {

class PtyWire {
public:
    PtyWire() : m_pty(testsupport::PtyPair::Slave::Keep) {
        m_master = m_pty.master;
        if (m_master < 0) {
            return;
        }
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_reader = std::thread([this] { ReadLoop(); });
    }
    ~PtyWire() {
        StopFeeding();
        m_stopReading = true;
        if (m_reader.joinable()) {
            m_reader.join();
        }
    }
    PtyWire(const PtyWire&) = delete;
    PtyWire& operator=(const PtyWire&) = delete;

    const std::string& Path() const { return m_pty.path; }

    // Starts writing `stream` into the line as fast as it takes it.
    void Feed(Bytes stream) {
        m_stream = std::move(stream);
        m_fed = 0;
        m_feeder = std::thread([this] { FeedLoop(); });
    }
    void StopFeeding() {
        m_stopFeeding = true;
        if (m_feeder.joinable()) {
            m_feeder.join();
        }
    }
    std::size_t Fed() const { return m_fed.load(); }
    bool FeedDone() const { return m_fed.load() == m_stream.size(); }

    // What the PC side wrote so far.
    Bytes Written() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_written;
    }
    std::size_t WrittenSize() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_written.size();
    }

private:
    void FeedLoop() {
        while (!m_stopFeeding && m_fed < m_stream.size()) {
            pollfd p{m_master, POLLOUT, 0};
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            const std::size_t n = std::min<std::size_t>(512, m_stream.size() - m_fed);
            const ssize_t w = write(m_master, m_stream.data() + m_fed, n);
            if (w > 0) {
                m_fed += static_cast<std::size_t>(w);
            } else if (errno != EAGAIN) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    void ReadLoop() {
        std::uint8_t buf[8192];
        while (!m_stopReading) {
            pollfd p{m_master, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = read(m_master, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> hold(m_lock);
                m_written.insert(m_written.end(), buf, buf + n);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    testsupport::PtyPair m_pty;
    int m_master = -1;
    Bytes m_stream;
    std::atomic<std::size_t> m_fed{0};
    std::atomic<bool> m_stopFeeding{false};
    std::atomic<bool> m_stopReading{false};
    std::thread m_feeder;
    std::thread m_reader;
    mutable std::mutex m_lock;
    Bytes m_written;
};

using testsupport::WaitUntil;

} // namespace reliability
