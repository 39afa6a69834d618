// SPDX-License-Identifier: MIT
// The serial port engine on pseudo-terminal pairs, with a recording owner
// window in place of the dialog: no Qt, so it runs under ThreadSanitizer.
#include "SerialPort.h"

#include "cpu_time.h"
#include "pty_pair.h"
#include "wait.h"

#include "platform/MessageReporter.h"
#include "platform/SerialPortList.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Stands in for the dialog window. Sent messages run on the sender's thread,
// which is enough to record them; Hold() makes the next one wait, as a busy
// user-interface thread would, and Gone() releases every waiting sender the
// way a destroyed window does.
class RecordingWindow : public plat::MessageSink {
public:
    plat::LRESULT Send(unsigned message, plat::WPARAM wParam, plat::LPARAM lParam) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!WaitForTurn(lock)) {
            return 0;
        }
        if (message == WM_PORT_BYTE) {
            m_bytes.push_back(static_cast<uint8_t>(wParam));
            m_lParams.push_back(lParam);
        } else {
            m_others.push_back(message);
        }
        m_changed.notify_all();
        return 0;
    }
    bool Post(unsigned, plat::WPARAM, plat::LPARAM) override { return !m_gone; }
    bool Call(const std::function<void()>& fn) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!WaitForTurn(lock)) {
            return false;
        }
        lock.unlock();
        fn();
        lock.lock();
        ++m_calls;
        m_changed.notify_all();
        return true;
    }

    // A sender waits while held; false when the window went meanwhile.
    bool WaitForTurn(std::unique_lock<std::mutex>& lock) {
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_held || m_gone; });
        --m_waiting;
        return !m_gone;
    }
    void Hold() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = true;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }
    void Gone() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gone = true;
        m_changed.notify_all();
    }
    // Waits until a sender is blocked in Send or Call.
    bool WaitForBlockedSender(std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_waiting > 0; });
    }
    int Waiting() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waiting;
    }
    bool WaitForBytes(size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_bytes.size() >= count; });
    }
    std::vector<uint8_t> Bytes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    std::vector<plat::LPARAM> LParams() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lParams;
    }
    std::vector<unsigned> Others() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_others;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_gone = false;
    int m_waiting = 0;
    int m_calls = 0;
    std::vector<uint8_t> m_bytes;
    std::vector<plat::LPARAM> m_lParams;
    std::vector<unsigned> m_others;
};

using testsupport::ProcessCpuSeconds;
using testsupport::PtyPair;

// Writes into the line without a pause until stopped.
class Stream {
public:
    explicit Stream(int fd)
        : m_sender([this, fd] {
              const std::string chunk(4096, 's');
              while (m_streaming.load()) {
                  if (write(fd, chunk.data(), chunk.size()) < 0) {
                      std::this_thread::sleep_for(100us);
                  }
              }
          }) {}
    ~Stream() { Stop(); }
    void Stop() {
        m_streaming.store(false);
        if (m_sender.joinable()) {
            m_sender.join();
        }
    }

private:
    std::atomic<bool> m_streaming{true};
    std::thread m_sender;
};

class SerialEngineTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(pty.path.empty());
        window = std::make_shared<RecordingWindow>();
        handle = plat::WindowHandle(window);
    }
    uint32_t Number(const std::string& path) { return plat::PortNumberForPath(path); }
    bool Open(CSerialPort& port, uint32_t baud = 115200, uint8_t parity = plat::kParityNone,
              uint8_t stop = plat::kStopBitsOne) {
        return port.OpenPort(handle, Number(pty.path), baud, parity, stop);
    }
    bool OpenAndStart(CSerialPort& port) { return Open(port) && port.StartWorker(); }
    static ::testing::AssertionResult WaitUntil(const std::function<bool()>& done,
                                                std::chrono::milliseconds limit = 5s) {
        return testsupport::WaitUntil(done, limit);
    }
    std::string FailureText(const std::string& operation, int error, const std::string& port) {
        return "警告:  " + operation + " 失败! \n\n其原因是: \n" + plat::ErrorText(error) +
               "\n端口: " + port + "\n";
    }

    plat::RecordingReporter reporter;
    plat::ScopedReporter scoped{reporter};
    PtyPair pty;
    std::shared_ptr<RecordingWindow> window;
    plat::WindowHandle handle;
};

// A started port with a sender that never pauses, already flowing.
class SerialEngineStreamTest : public SerialEngineTest {
protected:
    void SetUp() override {
        SerialEngineTest::SetUp();
        ASSERT_TRUE(OpenAndStart(port));
        ASSERT_EQ(fcntl(pty.master, F_SETFL, O_NONBLOCK), 0);
        stream.emplace(pty.master);
        ASSERT_TRUE(window->WaitForBytes(10000));
    }

    CSerialPort port;
    std::optional<Stream> stream; // ends before the port
};

} // namespace

TEST_F(SerialEngineTest, OpensWithEveryRateStopBitsAndParity) {
    struct Case {
        uint32_t baud;
        uint8_t parity;
        uint8_t stopBits;
    };
    const Case cases[] = {
        {9600, plat::kParityNone, plat::kStopBitsOne},
        {19200, plat::kParityOdd, plat::kStopBitsTwo},
        {38400, plat::kParityEven, plat::kStopBitsOne},
        {57600, plat::kParityOdd, plat::kStopBitsOne},
        {115200, plat::kParityEven, plat::kStopBitsTwo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.baud << " parity " << int(c.parity) << " stop " << int(c.stopBits));
        PtyPair other;
        CSerialPort port;
        ASSERT_TRUE(port.OpenPort(handle, Number(other.path), c.baud, c.parity, c.stopBits));
        EXPECT_TRUE(port.IsPortOpen());
        EXPECT_EQ(port.PortName(), other.path);
        termios t{};
        ASSERT_EQ(tcgetattr(other.master, &t), 0);
        EXPECT_EQ(plat::BaudForSpeed(cfgetospeed(&t)), c.baud);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopBits == plat::kStopBitsTwo);
        // A pty drops PARENB but keeps PARODD; the engine's own record keeps all.
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parity == plat::kParityOdd);
        EXPECT_EQ(port.m_lineSettings.parity, c.parity);
        EXPECT_EQ(port.m_lineSettings.stopBits, c.stopBits);
        EXPECT_EQ(port.m_lineSettings.byteSize, 8);
        EXPECT_TRUE(port.m_lineSettings.rtsAsserted);
        EXPECT_EQ(port.m_sendBufferSize, 4096u);
    }
    EXPECT_TRUE(reporter.Calls().empty());
}

TEST_F(SerialEngineTest, OpenFailuresShowOneBoxNamingOperationReasonAndPort) {
    struct Case {
        std::string path; // empty: a number never handed out
        uint32_t number;
        std::string operation;
        int error;
        std::string shownPort;
    };
    const Case cases[] = {
        {"/dev/nonexistent-tty", 0, "打开串口", ENOENT, "/dev/nonexistent-tty"},
        {"", 0xFFFFFFFFu, "打开串口", ENODEV, "#-1"}, // empty list: no selection
        {"", 0, "打开串口", ENODEV, "#0"},
        // A device that is no tty opens but refuses the first tty setting.
        {"/dev/null", 0, "设置串口超时时间", ENOTTY, "/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation + " " + c.shownPort);
        reporter.Clear();
        CSerialPort port;
        const uint32_t number = c.path.empty() ? c.number : Number(c.path);
        EXPECT_FALSE(port.OpenPort(handle, number, 115200, 0, 0));
        EXPECT_FALSE(port.IsPortOpen());
        const auto calls = reporter.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].text, FailureText(c.operation, c.error, c.shownPort));
        EXPECT_EQ(calls[0].caption, "错误");
        EXPECT_EQ(calls[0].icon, plat::MessageIcon::Error);
        EXPECT_EQ(calls[0].owner, nullptr);
        EXPECT_TRUE(port.HasFailed());
    }
}

TEST_F(SerialEngineTest, DeliversEveryByteInOrderAndWritesQueuedBytes) {
    CSerialPort port;
    ASSERT_TRUE(OpenAndStart(port));
    std::string all(256, '\0');
    std::iota(all.begin(), all.end(), '\0');
    pty.Write(all);
    ASSERT_TRUE(window->WaitForBytes(256));
    const std::vector<uint8_t> bytes = window->Bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), all);
    for (plat::LPARAM l : window->LParams()) {
        ASSERT_EQ(l, reinterpret_cast<plat::LPARAM>(port.PortName().c_str()));
    }
    EXPECT_TRUE(window->Others().empty());

    const std::string hello = "PC Send Data Test.\r\n";
    ASSERT_TRUE(port.QueueWrite(reinterpret_cast<const uint8_t*>(hello.data()),
                                static_cast<uint32_t>(hello.size())));
    EXPECT_EQ(pty.Read(hello.size()), hello);
    ASSERT_TRUE(WaitUntil([&] { return !port.IsWriting(); }));
    EXPECT_TRUE(reporter.Calls().empty());
}

// A send larger than the send buffer goes out whole and in order, in pieces,
// while the far end streams into the port: every byte it sends is delivered,
// none thrown away by the send, and the count of bytes written is exact.
TEST_F(SerialEngineTest, BigSendGoesOutWholeWhileEveryReceivedByteIsDelivered) {
    CSerialPort port;
    ASSERT_TRUE(OpenAndStart(port));
    std::vector<uint8_t> data(5 * CSerialPort::kSendBufferSize + 123);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    std::string incoming;
    for (int i = 0; i < 4000; ++i) {
        incoming += static_cast<char>('a' + i % 26);
    }
    ASSERT_TRUE(port.QueueWrite(data.data(), static_cast<uint32_t>(data.size())));
    // The far end talks while it listens, in small bursts.
    std::thread talker([&] {
        for (size_t at = 0; at < incoming.size(); at += 100) {
            ASSERT_EQ(write(pty.master, incoming.data() + at, 100), 100);
            std::this_thread::sleep_for(1ms);
        }
    });
    const std::string got = pty.Read(data.size(), 2000ms);
    talker.join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_EQ(got, std::string(data.begin(), data.end()));
    ASSERT_TRUE(window->WaitForBytes(incoming.size()));
    const std::vector<uint8_t> delivered = window->Bytes();
    EXPECT_EQ(std::string(delivered.begin(), delivered.end()), incoming);
    ASSERT_TRUE(WaitUntil([&] { return !port.IsWriting(); }));
    EXPECT_EQ(port.TakeBytesWritten(), data.size());
    EXPECT_EQ(port.TakeBytesWritten(), 0u);
    EXPECT_TRUE(reporter.Calls().empty());
}

// Bytes that wait unread in the port when a send starts are still delivered.
TEST_F(SerialEngineTest, SendKeepsBytesWaitingUnread) {
    CSerialPort port;
    ASSERT_TRUE(OpenAndStart(port));
    window->Hold();
    pty.Write("A");
    ASSERT_TRUE(window->WaitForBlockedSender());
    pty.Write("unread");
    ASSERT_TRUE(WaitUntil([&] { return pty.Unread() == 6; }));
    const std::string ping = "ping";
    ASSERT_TRUE(port.QueueWrite(reinterpret_cast<const uint8_t*>(ping.data()), 4));
    window->Release();
    EXPECT_EQ(pty.Read(4), ping);
    ASSERT_TRUE(window->WaitForBytes(7));
    const std::vector<uint8_t> delivered = window->Bytes();
    EXPECT_EQ(std::string(delivered.begin(), delivered.end()), "Aunread");
}

// The worker is kept busy with a byte while two writes are queued: the second
// is refused and the first goes out unchanged.
TEST_F(SerialEngineTest, SecondWriteBeforeTheWorkerTakesTheFirstIsRefused) {
    CSerialPort port;
    ASSERT_TRUE(OpenAndStart(port));
    window->Hold();
    pty.Write("A");
    ASSERT_TRUE(window->WaitForBlockedSender());
    const std::string first = "first";
    const std::string second = "SECOND";
    EXPECT_TRUE(port.QueueWrite(reinterpret_cast<const uint8_t*>(first.data()), 5));
    EXPECT_TRUE(port.IsWriting());
    EXPECT_FALSE(port.QueueWrite(reinterpret_cast<const uint8_t*>(second.data()), 6));
    window->Release();
    EXPECT_EQ(pty.Read(5), first);
    EXPECT_EQ(pty.Read(1, 200ms), ""); // nothing of the refused write
    ASSERT_TRUE(WaitUntil([&] { return !port.IsWriting(); }));
    EXPECT_TRUE(port.QueueWrite(reinterpret_cast<const uint8_t*>(second.data()), 6));
    EXPECT_EQ(pty.Read(6), second);
}

TEST_F(SerialEngineTest, EmptyWriteIsTakenAndSendsNothing) {
    CSerialPort port;
    ASSERT_TRUE(OpenAndStart(port));
    EXPECT_TRUE(port.QueueWrite(nullptr, 0));
    ASSERT_TRUE(WaitUntil([&] { return !port.IsWriting(); }));
    EXPECT_EQ(pty.Read(1, 100ms), "");
    EXPECT_TRUE(reporter.Calls().empty());
}

TEST_F(SerialEngineTest, StopClosesThePortAndAReopenWaitsForTheOldWorker) {
    CSerialPort port;
    ASSERT_TRUE(OpenAndStart(port));
    port.RequestStop();
    // Reopening at once must wait for the old worker, then work normally.
    ASSERT_TRUE(OpenAndStart(port));
    EXPECT_TRUE(port.IsPortOpen());
    pty.Write("xy");
    ASSERT_TRUE(window->WaitForBytes(2));
    port.RequestStop();
    ASSERT_TRUE(WaitUntil([&] { return !port.IsPortOpen() && !port.IsWorkerAlive(); }));
    // The tty is free again: another program may open it.
    plat::TtyPort other;
    EXPECT_EQ(other.Open(pty.path), 0);
}

TEST_F(SerialEngineTest, VanishedDeviceIsReportedOnceWithoutSpinningAndReopenWorks) {
    CSerialPort port;
    ASSERT_TRUE(OpenAndStart(port));
    pty.Write("ok");
    ASSERT_TRUE(window->WaitForBytes(2));
    pty.CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return port.HasFailed(); }));
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(300ms);
    const double used = ProcessCpuSeconds() - before;
    EXPECT_LT(used, 0.1) << "the worker spins after the device went away";
    const auto calls = reporter.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].text.find("警告:  ReadFile() 失败! "), std::string::npos) << calls[0].text;
    EXPECT_NE(calls[0].text.find("\n端口: " + pty.path + "\n"), std::string::npos);
    EXPECT_TRUE(port.IsPortOpen()); // the operator closes it
    EXPECT_EQ(window->Bytes().size(), 2u);

    port.RequestStop();
    PtyPair replacement;
    ASSERT_TRUE(port.OpenPort(handle, Number(replacement.path), 9600, 0, 0));
    ASSERT_TRUE(port.StartWorker());
    EXPECT_FALSE(port.HasFailed());
    replacement.Write("again");
    ASSERT_TRUE(window->WaitForBytes(7));
    EXPECT_EQ(reporter.Calls().size(), 1u);
}

// A sender that never pauses keeps bytes waiting all the time; a stop must
// still end the worker and close the port.
TEST_F(SerialEngineStreamTest, StopEndsTheWorkerWhileAStreamKeepsComing) {
    port.RequestStop();
    const bool ended = WaitUntil([&] { return !port.IsWorkerAlive(); }, 1s);
    stream->Stop();
    EXPECT_TRUE(ended) << "the worker kept reading past the stop request";
    EXPECT_FALSE(port.IsPortOpen());
}

// Bytes arriving without a pause must not hold back a queued write.
TEST_F(SerialEngineStreamTest, WritesGoOutWhileAStreamKeepsComing) {
    const std::string ping = "ping";
    ASSERT_TRUE(port.QueueWrite(reinterpret_cast<const uint8_t*>(ping.data()), 4));
    const bool written = WaitUntil([&] { return !port.IsWriting(); }, 1s);
    std::string got;
    for (int i = 0; i < 300 && got.size() < 4; ++i) {
        char buf[16];
        const ssize_t n = read(pty.master, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    const size_t before = window->Bytes().size();
    const bool stillReading = window->WaitForBytes(before + 1000);
    stream->Stop();
    EXPECT_TRUE(written) << "the write was held back by the incoming stream";
    EXPECT_EQ(got, ping);
    EXPECT_TRUE(stillReading);
}

// Reading stops after a failure, but writes are still carried out: to a
// vanished device they fail in turn, each with its own box.
TEST_F(SerialEngineTest, WriteAfterTheDeviceVanishedIsReportedAsWriteFailure) {
    CSerialPort port;
    ASSERT_TRUE(OpenAndStart(port));
    pty.CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return port.HasFailed(); }));
    const uint8_t byte = 'x';
    ASSERT_TRUE(port.QueueWrite(&byte, 1));
    ASSERT_TRUE(WaitUntil([&] { return !port.IsWriting(); }));
    const auto calls = reporter.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].text.find("ReadFile()"), std::string::npos) << calls[0].text;
    EXPECT_NE(calls[1].text.find("警告:  WriteFile() 失败! "), std::string::npos) << calls[1].text;
    EXPECT_TRUE(port.IsPortOpen());
}

TEST_F(SerialEngineTest, DestroyingReleasesAWorkerBlockedInANotification) {
    auto port = std::make_unique<CSerialPort>();
    ASSERT_TRUE(OpenAndStart(*port));
    window->Hold();
    pty.Write("b");
    ASSERT_TRUE(window->WaitForBlockedSender());
    // The dialog ends: its window goes first, then the engine.
    window->Gone();
    port.reset();
    EXPECT_EQ(window->Waiting(), 0) << "a sender is still inside the window";
    EXPECT_TRUE(window->Bytes().empty()) << "the byte was handed to a window that was gone";
}

TEST_F(SerialEngineTest, DestroyingReleasesAWorkerWaitingForItsFailureBox) {
    auto port = std::make_unique<CSerialPort>();
    ASSERT_TRUE(OpenAndStart(*port));
    window->Hold();
    pty.CloseMaster();
    ASSERT_TRUE(window->WaitForBlockedSender()); // the failure box waits for the UI thread
    window->Gone();
    port.reset();
    EXPECT_TRUE(reporter.Calls().empty()); // nobody was left to see it
}

TEST_F(SerialEngineTest, DestroyingAnIdleOpenEngineStopsItsWorker) {
    auto port = std::make_unique<CSerialPort>();
    ASSERT_TRUE(OpenAndStart(*port));
    port.reset();
    plat::TtyPort other;
    EXPECT_EQ(other.Open(pty.path), 0);
}
