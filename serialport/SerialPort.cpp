// SPDX-License-Identifier: MIT
#include "SerialPort.h"

#include "platform/MessageReporter.h"
#include "platform/SerialPortList.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace {

constexpr uint32_t kPortTimeoutMs = 1000;

} // namespace

CSerialPort::CSerialPort() = default;

CSerialPort::~CSerialPort() {
    SignalStop();
    WaitForEarlierWorker();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        ClosePortLocked();
    }
    m_stopEvent.Close();
    m_sendEvent.Close();
}

// Signals the stop request until an earlier worker has ended, then joins it.
void CSerialPort::WaitForEarlierWorker() {
    if (m_pWorkerThread && m_pWorkerThread->joinable()) {
        SignalStop();
        m_pWorkerThread->join();
    }
    m_pWorkerThread.reset();
    while (m_workerAlive.load()) {
        SignalStop();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The event wakes a waiting worker; the flag stops one that is busy reading a
// stream that never pauses, which would otherwise never get back to its wait.
void CSerialPort::SignalStop() {
    m_stopRequested.store(true);
    m_stopEvent.Set();
}

void CSerialPort::ClosePortLocked() {
    m_port.Close();
    m_hPort.store(-1);
}

bool CSerialPort::OpenPort(plat::WindowHandle owner, uint32_t portNumber, uint32_t baudRate,
                           uint8_t parity, uint8_t stopBits) {
    WaitForEarlierWorker();

    m_stopRequested.store(false);
    for (plat::Event* event : {&m_sendEvent, &m_stopEvent}) {
        if (event->Valid()) {
            event->Reset();
        } else if (const int error = event->Create(); error != 0) {
            m_portName = plat::PortDisplayName(portNumber);
            m_ownerThread = std::this_thread::get_id();
            ReportFailure("打开串口", error);
            return false;
        }
    }

    m_notifyWindow = std::move(owner);
    m_ownerThread = std::this_thread::get_id();
    m_pSendBuffer = std::make_unique<uint8_t[]>(kSendBufferSize);
    m_portName = plat::PortDisplayName(portNumber);
    m_sendBufferSize = kSendBufferSize;
    // A send queued just before an earlier stop was never taken.
    m_writing.store(false);

    std::lock_guard<std::mutex> hold(m_lock);
    m_queued.clear();
    m_queuedDone = 0;
    ClosePortLocked();
    if (const int error = m_port.Open(plat::PortPathForNumber(portNumber)); error != 0) {
        ReportFailure("打开串口", error);
        return false;
    }
    m_hPort.store(m_port.Fd());
    m_failed.store(false);

    m_timeouts.writeTotalMultiplierMs = kPortTimeoutMs;
    m_timeouts.writeTotalConstantMs = kPortTimeoutMs;
    if (const int error = m_port.SetTimeouts(m_timeouts); error != 0) {
        ReportFailure("设置串口超时时间", error);
    } else if (const int error3 = m_port.GetLineSettings(&m_lineSettings); error3 != 0) {
        ReportFailure("获取串口属性", error3);
    } else {
        m_lineSettings.baudRate = baudRate;
        m_lineSettings.rtsAsserted = true;
        m_lineSettings.byteSize = 8;
        m_lineSettings.parity = parity;
        m_lineSettings.stopBits = stopBits;
        if (const int error4 = m_port.SetLineSettings(m_lineSettings); error4 != 0) {
            ReportFailure("设置串口属性", error4);
        }
    }
    m_port.Purge();

    if (m_failed.load()) {
        ClosePortLocked();
        return false;
    }
    return true;
}

bool CSerialPort::StartWorker() {
    // The purge that starts the worker runs here, before the thread does, so
    // no byte that arrives once this returns is thrown away.
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_port.IsOpen()) {
            m_port.Purge();
        }
    }
    // Marked alive before the thread runs, so a stop that comes first is
    // still waited for.
    m_workerAlive.store(true);
    try {
        m_pWorkerThread = std::make_unique<std::thread>(&CSerialPort::PortWorker, this);
        return true;
    } catch (const std::system_error& e) {
        m_workerAlive.store(false);
        {
            std::lock_guard<std::mutex> hold(m_lock);
            ClosePortLocked();
        }
        ReportFailure("CreateThread()", e.code().value());
        return false;
    }
}

void CSerialPort::RequestStop() {
    SignalStop();
}

bool CSerialPort::QueueWrite(const uint8_t* data, uint32_t length) {
    if (!m_pSendBuffer) {
        return false;
    }
    // Taking the flag here, not only in the worker, closes the window in
    // which a second request could overwrite a buffer about to be sent.
    bool idle = false;
    if (!m_writing.compare_exchange_strong(idle, true)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_queued.assign(data, data + length);
        m_queuedDone = 0;
    }
    m_sendEvent.Set();
    return true;
}

unsigned CSerialPort::PortWorker(CSerialPort* port) {
    CSerialPort& self = *port;
    self.m_workerAlive.store(true);
    // Named so that top -H, gdb and the tests can tell it apart.
    pthread_setname_np(pthread_self(), kWorkerThreadName);
    bool waitFailed = false;
    for (;;) {
        // After a failure nothing is read, and a level-triggered wait on
        // unread bytes or a hang-up would spin: leave the port out.
        int portFd = -1;
        if (!self.m_failed.load()) {
            std::lock_guard<std::mutex> hold(self.m_lock);
            portFd = self.m_port.Fd();
        }
        int error = 0;
        switch (plat::WaitForWork(self.m_stopEvent, portFd, self.m_sendEvent, &error)) {
        case plat::WaitResult::Stop:
            // The port is closed before the worker counts as ended; the stop
            // request stays signalled until the next open resets it.
            {
                std::lock_guard<std::mutex> hold(self.m_lock);
                self.ClosePortLocked();
            }
            self.m_workerAlive.store(false);
            return 0;
        case plat::WaitResult::Port:
            waitFailed = false;
            self.ReadPendingBytes();
            // The port outranks a send request in the wait: while bytes
            // keep coming, a queued write goes out from here.
            if (self.m_writing.load() && self.m_sendEvent.IsSet()) {
                self.WriteQueuedBytes();
            }
            break;
        case plat::WaitResult::PortHangup:
            self.ReadAfterHangup();
            break;
        case plat::WaitResult::Send:
            waitFailed = false;
            self.WriteQueuedBytes();
            break;
        case plat::WaitResult::Failed:
            if (!self.m_failed.load()) {
                self.ReportFailure("WaitCommEvent()", error);
            }
            // A wait that keeps failing must not turn into a busy loop.
            if (waitFailed) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            waitFailed = true;
            break;
        }
    }
}

void CSerialPort::ReadPendingBytes() {
    // Only this thread reads or purges the port while the worker runs, so
    // the count of waiting bytes stays good until those bytes are read.
    // What is waiting is read in blocks of up to kReadBatch bytes, one
    // system call each (one per byte cost more than everything else on the
    // way to the panel), and handed over as a batch (DeliverBytes), each byte
    // still its own WM_PORT_BYTE, in order, before the worker does anything else.
    uint8_t batch[kReadBatch];
    uint32_t waiting = 0;
    bool firstBatch = true;
    while (!m_failed.load() && !m_stopRequested.load()) {
        // Bytes that were waiting are read first; after that a queued write
        // goes out, so a sender that never pauses cannot hold it back.
        if (waiting == 0 && !firstBatch && m_writing.load()) {
            return;
        }
        int error = 0;
        size_t count = 0;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (waiting == 0) {
                firstBatch = false;
                error = m_port.BytesWaiting(&waiting);
                if (error == 0 && waiting == 0) {
                    return;
                }
            }
            if (error == 0) {
                if (m_failed.load()) {
                    return;
                }
                error = m_port.Read(batch, std::min<size_t>(waiting, kReadBatch), &count);
                if (error == 0) {
                    waiting -= static_cast<uint32_t>(count);
                } else if (error == EAGAIN) {
                    return;
                }
            }
        }
        DeliverBytes(batch, count);
        if (error != 0) {
            // The box waits for the operator, so it is raised outside the lock.
            ReportFailure("ReadFile()", error);
            return;
        }
    }
}

// One synchronous hand-over per batch rather than per byte: the owner's
// thread dispatches WM_PORT_BYTE for every byte in order, and the worker goes
// on only after the last was handled. Each cross-thread hand-over costs a
// wake-up of the other thread, which on a busy machine is far dearer than
// the handler: one per byte would hold the PC panel to a few kB/s.
void CSerialPort::DeliverBytes(const uint8_t* bytes, size_t count) {
    if (count == 1) {
        Notify(WM_PORT_BYTE, bytes[0]);
    } else if (count > 1) {
        m_notifyWindow.Call([&] {
            for (size_t i = 0; i < count; ++i) {
                Notify(WM_PORT_BYTE, bytes[i]);
            }
        });
    }
}

// The device went away (other end closed, adapter unplugged): hand on what is
// left, then report the read failure once; reading stops with it.
void CSerialPort::ReadAfterHangup() {
    ReadPendingBytes();
    while (!m_failed.load() && !m_stopRequested.load()) {
        uint8_t byte = 0;
        int error = 0;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            error = m_port.ReadByte(&byte);
        }
        if (error == 0) {
            Notify(WM_PORT_BYTE, byte);
            continue;
        }
        ReportFailure("ReadFile()", error == EAGAIN ? EIO : error);
    }
}

// One piece of the queued send per call. Nothing is purged: bytes received
// meanwhile are the other direction's and are read as usual. While pieces
// remain the send request stays signalled, so the worker reads what has
// arrived and then comes back for the next piece.
void CSerialPort::WriteQueuedBytes() {
    m_sendEvent.Reset();
    m_writing.store(true);
    int error = 0;
    bool more = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        const size_t left = m_queued.size() - m_queuedDone;
        m_writeLength = static_cast<uint32_t>(std::min<size_t>(left, m_sendBufferSize));
        if (m_writeLength > 0) {
            std::memcpy(m_pSendBuffer.get(), m_queued.data() + m_queuedDone, m_writeLength);
        }
        size_t written = 0;
        error = m_port.Write(m_pSendBuffer.get(), m_writeLength, &m_stopEvent, &written);
        m_queuedDone += written;
        m_bytesWritten.fetch_add(written);
        more = error == 0 && m_queuedDone < m_queued.size();
        if (!more) {
            // A big send's copy is not kept for the life of the port.
            std::vector<uint8_t>().swap(m_queued);
            m_queuedDone = 0;
        }
    }
    if (more) {
        m_sendEvent.Set();
        return;
    }
    // A stop request abandons the rest; a piece that runs out of time ends
    // the send without a word, and only what the device took is counted.
    if (error != 0 && error != ECANCELED && error != ETIMEDOUT) {
        ReportFailure("WriteFile()", error);
    }
    m_writing.store(false);
}

void CSerialPort::Notify(unsigned message, plat::WPARAM wParam) {
    m_notifyWindow.SendMessage(message, wParam, reinterpret_cast<plat::LPARAM>(m_portName.c_str()));
}

void CSerialPort::ReportFailure(const char* operation, int error) {
    const std::string reason = plat::ErrorText(error);
    const std::string text = std::string("警告:  ") + operation + " 失败! \n\n其原因是: \n" +
                             reason + "\n端口: " + m_portName + "\n";
    if (std::this_thread::get_id() == m_ownerThread || !m_notifyWindow) {
        plat::ShowMessage(nullptr, text, "错误", plat::MessageIcon::Error);
    } else {
        WaitForBox(text);
    }
    m_failed.store(true);
}

// The worker waits for the operator to dismiss its box, but the box is not
// modal: the dialog goes on working meanwhile, and a stop
// request (closing the port, ending the dialog) ends the wait, leaving the
// box on the screen. When the window has gone there is nobody left to tell.
void CSerialPort::WaitForBox(const std::string& text) {
    auto dismissed = std::make_shared<plat::Event>();
    if (dismissed->Create() != 0) {
        return;
    }
    const plat::MessageBoxCall call{text, "错误", plat::MessageIcon::Error, nullptr};
    const bool shown = m_notifyWindow.Call(
        [&] { plat::Reporter().ShowModeless(call, [dismissed] { dismissed->Set(); }); });
    if (shown) {
        int error = 0;
        plat::WaitForWork(m_stopEvent, -1, *dismissed, &error);
    }
}
