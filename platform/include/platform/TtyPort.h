// termios in place of the Windows communications API: a tty opened for
// non-blocking I/O, its line settings, and the one wait of the port worker
// over the stop request, the port and the send request.
//
// Every operation returns 0 on success or an errno value; nothing throws.
#pragma once

#include <termios.h>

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

// Event mask bits, with the values the engine's notifications are keyed on.
constexpr uint32_t kEventRxChar = 0x0001;
constexpr uint32_t kEventRxFlag = 0x0002;
constexpr uint32_t kEventCts = 0x0008;
constexpr uint32_t kEventBreak = 0x0040;
constexpr uint32_t kEventError = 0x0080;
constexpr uint32_t kEventRing = 0x0100;

struct Timeouts {
    uint32_t readIntervalMs = 0;
    uint32_t readTotalMultiplierMs = 0;
    uint32_t readTotalConstantMs = 0;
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
    char eventChar = 0;
    termios current{};
};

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

    // Stores the time-outs after checking that the device is a tty; the write
    // time-out bounds Write().
    int SetTimeouts(const Timeouts& timeouts);
    int SetEventMask(uint32_t mask);
    int GetEventMask(uint32_t* mask) const;

    int GetLineSettings(LineSettings* settings) const;
    // Raw 8-bit I/O with the given rate, size, parity and stop bits; asserts
    // RTS where the device has modem lines. Fails with EINVAL when the driver
    // does not take a setting.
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
    // running out of time gives ETIMEDOUT.
    int Write(const uint8_t* data, size_t length, const Event* stop);

private:
    int m_fd = -1;
    uint32_t m_eventMask = 0;
    Timeouts m_timeouts{};
};

} // namespace plat
