// SPDX-License-Identifier: MIT
// termios in place of the Windows communications API: a tty opened for
// non-blocking I/O, its line settings, and the one wait of the port worker
// over the stop request, the port and the send request.
//
// Every operation returns 0 on success or an errno value; nothing throws.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// Parity and stop-bit codes as the panel passes them (the DCB codes).
enum ParityCode : uint8_t {
    kParityNone = 0,
    kParityOdd = 1,
    kParityEven = 2,
    kParityMark = 3,
    kParitySpace = 4
};
enum StopBitsCode : uint8_t { kStopBitsOne = 0, kStopBitsOneAndHalf = 1, kStopBitsTwo = 2 };

// A write may take constant + multiplier x bytes; both 0: no limit. Reads
// never wait (the worker reads only bytes that are there), so they have none.
struct Timeouts {
    uint32_t writeTotalMultiplierMs = 0;
    uint32_t writeTotalConstantMs = 0;
};

// What the engine changes of a port's line settings. `current` carries every
// other field as read, so a write keeps them.
struct LineSettings {
    uint32_t baudRate = 0;
    uint8_t byteSize = 8;
    uint8_t parity = kParityNone;
    uint8_t stopBits = kStopBitsOne;
    bool rtsAsserted = false;
    termios current{};
};

// The termios a port is given for `settings`, built from settings.current:
// raw 8-bit I/O (no line editing, echo, translation or software flow
// control), the rate both ways, the size, parity and stop bits, the receiver
// on, modem control lines ignored, no hardware handshake, and reads that
// return each byte as it comes. EINVAL for a rate, size, parity or stop-bit
// code that termios cannot express (one and a half stop bits).
int MakeLineTermios(const LineSettings& settings, termios* out);

// The termios speed constant for a baud rate, or 0 when there is none.
speed_t SpeedForBaud(uint32_t baudRate);
// The baud rate of a termios speed constant, or 0.
uint32_t BaudForSpeed(speed_t speed);

// The system's text for an errno value, in UTF-8.
std::string ErrorText(int error);

// A manual-reset event over an eventfd: stays signalled until reset.
class Event {
public:
    Event() = default;
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    int Create();
    bool Valid() const { return m_fd >= 0; }
    void Set();
    void Reset();
    bool IsSet() const;
    void Close();
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// Outcome of the worker's wait, lowest signalled index first.
enum class WaitResult {
    Stop = 0,       // stop request
    Port = 1,       // bytes to read
    Send = 2,       // send request
    PortHangup = 3, // the device went away (other end closed, unplugged)
    Failed = 4      // poll itself failed; errno in *error
};

// Waits without time-out for the stop event, the port (when portFd >= 0) and
// the send event.
WaitResult WaitForWork(const Event& stop, int portFd, const Event& send, int* error);

class TtyPort {
public:
    TtyPort() = default;
    ~TtyPort();
    TtyPort(const TtyPort&) = delete;
    TtyPort& operator=(const TtyPort&) = delete;

    // Opens an existing tty for reading and writing, exclusively (TIOCEXCL),
    // without making it the controlling terminal.
    int Open(const std::string& path);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

    // Stores the time-outs after checking that the device is a tty; they
    // bound Write().
    int SetTimeouts(const Timeouts& timeouts);

    int GetLineSettings(LineSettings* settings) const;
    // Hands the device MakeLineTermios' result and asserts RTS where the
    // device has modem lines. Fails with EINVAL when the driver does not take
    // a setting.
    int SetLineSettings(const LineSettings& settings);

    // Discards both queues.
    int Purge();
    int BytesWaiting(uint32_t* count) const;
    // One byte: 0 when read, EAGAIN when nothing is waiting, EIO or ENODEV
    // when the device is gone, another errno on failure.
    int ReadByte(uint8_t* byte);
    // Up to `capacity` of the bytes waiting, in one system call: 0 with
    // *count (at least 1) when read; otherwise as ReadByte.
    int Read(uint8_t* bytes, size_t capacity, size_t* count);
    // Writes all bytes and waits until they have left the output queue, within
    // the write time-out. A stop request abandons the write (ECANCELED);
    // running out of time gives ETIMEDOUT. *written (when given) counts the
    // bytes the device took, also when the write ends early.
    int Write(const uint8_t* data, size_t length, const Event* stop, size_t* written = nullptr);

private:
    using Deadline = std::chrono::steady_clock::time_point;
    int CheckApplied(const termios& wanted) const;
    // Milliseconds left to wait for the device (-1: no limit), or 0 when the
    // time is up.
    int MillisecondsLeft(Deadline deadline) const;
    int WriteAll(const uint8_t* data, size_t length, const Event* stop, Deadline deadline,
                 size_t* written);
    int WaitUntilSent(const Event* stop, Deadline deadline);

    int m_fd = -1;
    Timeouts m_timeouts{};
};

} // namespace plat
