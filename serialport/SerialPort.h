// SPDX-License-Identifier: MIT
// The serial port engine: one of the PC's ttys, opened by port number, with a
// worker thread that hands every received byte to the owner window as a
// synchronous WM_PORT_BYTE and writes queued sends in pieces of up to 4096
// bytes.
// Free of Qt: the owner is reached only through its window handle.
#pragma once

#include "PortMessages.h"
#include "platform/Messages.h"
#include "platform/TtyPort.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CSerialPort {
public:
    static constexpr uint32_t kSendBufferSize = 4096;
    // Most received bytes handed to the owner in one synchronous call.
    static constexpr size_t kReadBatch = 4096;
    // The worker thread's name as the system shows it (at most 15 characters).
    static constexpr const char* kWorkerThreadName = "pc-port-worker";

    CSerialPort();
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // Owner's thread, only while no port is open. Opens the tty that the port
    // number names and sets baud rate, 8 data bits, parity and stop bits
    // (plat codes), RTS asserted. Failures are shown to the
    // operator and give false.
    bool OpenPort(plat::WindowHandle owner, uint32_t portNumber, uint32_t baudRate, uint8_t parity,
                  uint8_t stopBits);
    // Owner's thread, after a true OpenPort: starts PortWorker and keeps the
    // thread in m_pWorkerThread. On failure the port is closed again and the
    // failure shown.
    bool StartWorker();
    static unsigned PortWorker(CSerialPort* port);

    // Owner's thread. False while an earlier send is queued or under way;
    // otherwise takes a copy of all the bytes and returns true. The worker
    // writes them in order, in pieces of at most kSendBufferSize, reading
    // what arrives between the pieces.
    bool QueueWrite(const uint8_t* data, uint32_t length);
    // Bytes the device has taken since the last call (any thread).
    uint64_t TakeBytesWritten() { return m_bytesWritten.exchange(0); }
    // Owner's thread: asks the worker to close the port; does not wait.
    void RequestStop();
    // The open-port test: stays true after a stop request until the worker
    // has closed the port.
    bool IsPortOpen() const { return m_hPort.load() >= 0; }

    const std::string& PortName() const { return m_portName; }
    bool HasFailed() const { return m_failed.load(); }
    bool IsWorkerAlive() const { return m_workerAlive.load(); }
    bool IsWriting() const { return m_writing.load(); }

private:
    void WaitForEarlierWorker();
    void SignalStop();
    void ReadPendingBytes();
    void ReadAfterHangup();
    void DeliverBytes(const uint8_t* bytes, size_t count);
    void WriteQueuedBytes();
    void Notify(unsigned message, plat::WPARAM wParam);
    void ReportFailure(const char* operation, int error);
    void WaitForBox(const std::string& text);
    void ClosePortLocked();

public:
    // Fields in the engine's order; the Windows-only port event, overlapped
    // record and event mask have no counterpart on a tty.
    uint32_t m_writeLength = 1;   // the piece in the send buffer; guarded by m_lock
    std::atomic<int> m_hPort{-1}; // descriptor of the open port, -1 when none
    std::atomic<bool> m_writing{false};
    std::atomic<bool> m_failed{false};
    std::unique_ptr<std::thread> m_pWorkerThread;
    // Guards m_port (its descriptor, configuration, purges, reads and
    // writes), the send buffer's bytes, m_writeLength and the queued send.
    std::mutex m_lock;
    std::atomic<bool> m_workerAlive{false};
    plat::Event m_sendEvent;
    plat::Event m_stopEvent;
    plat::Timeouts m_timeouts{};
    plat::LineSettings m_lineSettings{};
    plat::WindowHandle m_notifyWindow;
    std::string m_portName; // the device path, shown in failure messages
    std::unique_ptr<uint8_t[]> m_pSendBuffer;
    uint32_t m_sendBufferSize = 0;

private:
    plat::TtyPort m_port;
    std::thread::id m_ownerThread; // where OpenPort ran: boxes there go straight up
    std::atomic<bool> m_stopRequested{false};
    std::vector<uint8_t> m_queued; // the whole send; guarded by m_lock
    size_t m_queuedDone = 0;       // how much of it the device has taken
    std::atomic<uint64_t> m_bytesWritten{0};
};
