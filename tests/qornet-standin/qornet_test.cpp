// SPDX-License-Identifier: MIT
// libQORnet.so against cardsim over a veth pair: the library in namespace A
// (this process), cardsim in namespace B.
#include "cardsim_fixture.h"
#include "param_record.h"
#include "qornet.h"
#include "veth_link.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// A failing call must come back well within what a user-interface thread
// can wait; this is the ceiling the tests hold the library to.
constexpr auto kCallBound = std::chrono::milliseconds(400);

// Builds a library-side record through the shared MakeRecord helper; value defaults to 0 for
// records that are only read.
QOR_ParamRecord Rec(uint16_t address, uint16_t index, uint16_t words, uint32_t value = 0) {
    return testsupport::MakeRecord<QOR_ParamRecord>(address, index, words, value);
}

// Each test starts its own cardsim; TearDown closes any handle still in m_handle before the base
// class tears down, and tests that close the handle themselves set m_handle to 0 so it is not
// closed twice.
class QornetCard : public CardsimFixture {
protected:
    QornetCard() : CardsimFixture(CARDSIM_PATH) {}
    void Start(const std::vector<std::string>& args) { StartCardsim("qor", args); }
    void Open(int id) {
        ASSERT_EQ(QOR_Open(&m_handle, 0, id), 0);
        ASSERT_NE(m_handle, nullptr);
    }
    void TearDown() override {
        if (m_handle != 0) {
            QOR_Close(m_handle);
        }
        CardsimFixture::TearDown();
    }

    QOR_HANDLE m_handle = 0;
};

} // namespace

TEST_F(QornetCard, ListsTheAdapterAndReadsTheCardsIdentity) {
    // Start is wrapped so that a failed StartCardsim, whose assertions only return from the
    // helper, stops the test here.
    ASSERT_NO_FATAL_FAILURE(Start({"--card-id", "12", "--serial", "1:2", "--date", "20130521",
                                   "--card-version", "0x0304", "--type", "0x4106"}));
    // Every slot is prefilled with 'x' and count with -1, so a name left unterminated or a count
    // never written shows in the checks.
    std::vector<char> names(QOR_MAX_ADAPTERS * QOR_ADAPTER_NAME_SIZE, 'x');
    int count = -1;
    ASSERT_EQ(QOR_FindNetCard(names.data(), &count), 0);
    // Namespace A holds its loopback and one veth end: only the Ethernet one is offered.
    ASSERT_EQ(count, 1);
    // The first slot, read as a C string, must be namespace A's veth end.
    EXPECT_EQ(std::string(names.data()), m_link->InterfaceA());

    Open(12);
    uint16_t type = 0;
    uint16_t version = 0;
    uint32_t date = 0;
    uint32_t half0 = 0;
    uint32_t half1 = 0;
    // The values come from the start options: type 0x4106 at 635, version 0x0304 at 511, the date
    // digits 20130521 as the hex value 0x20130521 at 481, and the serial 1:2 as the two halves of
    // 340 at indexes 0 and 1.
    EXPECT_EQ(QOR_GetParam16(m_handle, 635, &type, 0), 0);
    EXPECT_EQ(QOR_GetParam16(m_handle, 511, &version, 0), 0);
    EXPECT_EQ(QOR_GetParam32(m_handle, 481, &date, 0), 0);
    EXPECT_EQ(QOR_GetParam32(m_handle, 340, &half0, 0), 0);
    EXPECT_EQ(QOR_GetParam32(m_handle, 340, &half1, 1), 0);
    EXPECT_EQ(type, 0x4106);
    EXPECT_EQ(version, 0x0304);
    EXPECT_EQ(date, 0x20130521u);
    EXPECT_EQ(half0, 1u);
    EXPECT_EQ(half1, 2u);
    // Unknown parameters and read-only ones are refused, outputs untouched.
    uint16_t untouched = 0xABCD;
    EXPECT_NE(QOR_GetParam16(m_handle, 999, &untouched, 0), 0);
    EXPECT_EQ(untouched, 0xABCD);
    // 635 is read-only: the write fails and a second read still gives 0x4106.
    EXPECT_NE(QOR_SetParam16(m_handle, 635, 1, 0, 0), 0);
    EXPECT_EQ(QOR_GetParam16(m_handle, 635, &type, 0), 0);
    EXPECT_EQ(type, 0x4106);
}

TEST_F(QornetCard, OpenFailsCleanlyAndBadHandlesAreRefused) {
    ASSERT_NO_FATAL_FAILURE(Start({"--card-id", "3"}));
    struct Case {
        int adapter;
        int id;
    };
    // Card 3 is running: ID 4 matches no card, adapters -1 and 1 lie beside the single adapter 0,
    // and IDs 64 and -1 are refused; each must fail within kCallBound.
    for (Case c : {Case{0, 4}, Case{-1, 3}, Case{1, 3}, Case{0, 64}, Case{0, -1}}) {
        // The handle is preset to a non-null value so a failed open that does not clear it is
        // caught.
        auto h = reinterpret_cast<QOR_HANDLE>(uintptr_t{77});
        const auto t0 = Clock::now();
        EXPECT_NE(QOR_Open(&h, c.adapter, c.id), 0) << c.adapter << "/" << c.id;
        EXPECT_EQ(h, nullptr) << "a failed open leaves the handle 0";
        EXPECT_LT(Clock::now() - t0, kCallBound);
    }
    EXPECT_NE(QOR_Open(nullptr, 0, 3), 0);

    uint16_t v = 0;
    // A null handle gives QOR_ERR_HANDLE in particular, not just any error.
    EXPECT_EQ(QOR_GetParam16(0, 635, &v, 0), QOR_ERR_HANDLE);
    QOR_ParamRecord r[6];
    for (int i = 0; i < 6; ++i) {
        r[i] = Rec(327, static_cast<uint16_t>(i), 1);
    }
    EXPECT_NE(QOR_GetMulParam(0, r, 6), 0);
    Open(3);
    const QOR_HANDLE old = m_handle;
    // m_handle is cleared so TearDown does not close it again; afterwards the old handle gives
    // QOR_ERR_HANDLE and a second close fails.
    EXPECT_EQ(QOR_Close(old), 0);
    m_handle = 0;
    EXPECT_EQ(QOR_GetParam16(old, 635, &v, 0), QOR_ERR_HANDLE);
    EXPECT_NE(QOR_Close(old), 0);
    // A new connection never takes a closed one's handle.
    Open(3);
    EXPECT_NE(m_handle, old);
}

TEST_F(QornetCard, UartSettingsWrittenAsABlockReachTheLine) {
    ASSERT_NO_FATAL_FAILURE(Start({"--ports", "6"}));
    Open(0);
    // The shape caddis uses: 329, 331, 332, 334 of one UART, then 333 = 1.
    QOR_ParamRecord block[4] = {Rec(329, 3, 2, 9600), Rec(331, 3, 1, 2), Rec(332, 3, 1, 2),
                                Rec(334, 3, 1, 8)};
    // Records are address, UART index, word count, value: 9600 in two words at 329, 2 at 331 and
    // 332, 8 at 334, all for UART 3; then 1 is written to 333 of the same UART, and the pty shows
    // 9600 with two stop bits.
    ASSERT_EQ(QOR_SetMulParam(m_handle, block, 4, 0), 0);
    ASSERT_EQ(QOR_SetParam16(m_handle, 333, 1, 3, 0), 0);
    // Uart(card, uart) gives the pty path cardsim serves for that card's UART.
    int fd = open(m_sim->Uart(0, 3).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    close(fd);

    QOR_ParamRecord back[4] = {Rec(329, 3, 2), Rec(331, 3, 1), Rec(332, 3, 1), Rec(334, 3, 1)};
    ASSERT_EQ(QOR_GetMulParam(m_handle, back, 4), 0);
    // A 32-bit value comes back as two 16-bit words, low word first: 9600 is data[0] = 9600,
    // data[1] = 0.
    EXPECT_EQ(back[0].data[0] | (back[0].data[1] << 16), 9600);
    EXPECT_EQ(back[1].data[0], 2);
    EXPECT_EQ(back[2].data[0], 2);
    EXPECT_EQ(back[3].data[0], 8);

    // 115200 travels as 49664 and 1.
    QOR_ParamRecord fast = Rec(329, 1, 2, 115200);
    // 115200 = 1 × 65536 + 49664, so the record's low word is 49664 and its high word 1;
    // GetParam32 on UART 1 reassembles it.
    ASSERT_EQ(QOR_SetMulParam(m_handle, &fast, 1, 0), 0);
    uint32_t baud = 0;
    ASSERT_EQ(QOR_GetParam32(m_handle, 329, &baud, 1), 0);
    EXPECT_EQ(baud, 115200u);

    // One bad record fails the whole write: nothing of it is kept.
    QOR_ParamRecord mixed[2] = {Rec(329, 3, 2, 19200), Rec(332, 3, 1, 5)};
    // 332 = 5 is refused, so the 19200 in the same call is not kept and UART 3 still reads 9600.
    EXPECT_NE(QOR_SetMulParam(m_handle, mixed, 2, 0), 0);
    ASSERT_EQ(QOR_GetParam32(m_handle, 329, &baud, 3), 0);
    EXPECT_EQ(baud, 9600u);

    // A failed multi-read changes none of the caller's records.
    QOR_ParamRecord reads[2] = {Rec(329, 3, 2), Rec(329, 6, 2)};
    reads[0].data[0] = 0x1111;
    // Index 6 is past UARTs 0..5 of this six-port card, so the read fails, and the first record
    // keeps its preset 0x1111 even though its own query was valid.
    EXPECT_NE(QOR_GetMulParam(m_handle, reads, 2), 0);
    EXPECT_EQ(reads[0].data[0], 0x1111);

    // Line mode and the bit calls.
    EXPECT_EQ(QOR_SetParam16(m_handle, 335, 1, 2, 0), 0);
    int bit = -1;
    // Setting 335 of UART 2 to 1 makes bit 0 read as 1; clearing bit 0 then leaves the whole word
    // 0, the preset 9 showing the read did write it.
    EXPECT_EQ(QOR_GetParamBit(m_handle, 335, 0, &bit, 2), 0);
    EXPECT_EQ(bit, 1);
    EXPECT_EQ(QOR_SetParamBit(m_handle, 335, 0, 0, 2, 0), 0);
    uint16_t mode = 9;
    EXPECT_EQ(QOR_GetParam16(m_handle, 335, &mode, 2), 0);
    EXPECT_EQ(mode, 0);
}

TEST_F(QornetCard, SendsOutOfTheUartInOrder) {
    ASSERT_NO_FATAL_FAILURE(Start({"--ports", "4"}));
    Open(0);
    int fd = open(m_sim->Uart(0, 2).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const std::string hello = "UART Send Data Test.\r\n";
    ASSERT_EQ(QOR_SendUartData(m_handle, 2, reinterpret_cast<const unsigned char*>(hello.data()),
                               static_cast<int>(hello.size())),
              0);
    EXPECT_EQ(ReadFor(fd, hello.size()), hello);
    // More than one frame holds: split, in order, nothing lost or doubled.
    std::string big;
    // A repeating a..z pattern of 3000 bytes, so a frame sent twice or out of order changes the
    // string.
    for (int i = 0; i < 3000; ++i) {
        big += static_cast<char>('a' + i % 26);
    }
    ASSERT_EQ(QOR_SendUartData(m_handle, 2, reinterpret_cast<const unsigned char*>(big.data()),
                               static_cast<int>(big.size())),
              0);
    EXPECT_EQ(ReadFor(fd, big.size()), big);
    // An empty send succeeds; a UART index past the card's ports or a negative length gives
    // QOR_ERR_ARGUMENT.
    EXPECT_EQ(QOR_SendUartData(m_handle, 2, nullptr, 0), 0);
    EXPECT_EQ(QOR_SendUartData(m_handle, 4, reinterpret_cast<const unsigned char*>("x"), 1),
              QOR_ERR_ARGUMENT); // the card has UARTs 0..3
    EXPECT_EQ(QOR_SendUartData(m_handle, 2, reinterpret_cast<const unsigned char*>("x"), -1),
              QOR_ERR_ARGUMENT);
    close(fd);
}

TEST_F(QornetCard, FetchesWaitingBytesInOrderWithinTheRequest) {
    ASSERT_NO_FATAL_FAILURE(Start({"--ports", "6"}));
    Open(0);
    int fd1 = open(m_sim->Uart(0, 1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    int fd4 = open(m_sim->Uart(0, 4).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd4, 0);
    std::string one;
    for (int i = 0; i < 2500; ++i) {
        // i % 251 covers byte values 0..250, NUL and control bytes included, so the path must
        // carry raw bytes.
        one += static_cast<char>(i % 251);
    }
    ASSERT_EQ(write(fd1, one.data(), one.size()), static_cast<ssize_t>(one.size()));
    ASSERT_EQ(write(fd4, "AB", 2), 2);

    QOR_ParamRecord counts[6];
    for (int i = 0; i < 6; ++i) {
        counts[i] = Rec(327, static_cast<uint16_t>(i), 1);
    }
    // 327 per UART gives the count of bytes waiting on the card; the pty hands bytes over
    // asynchronously, so the counts are polled until both writes show or two seconds pass.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    do {
        ASSERT_EQ(QOR_GetMulParam(m_handle, counts, 6), 0);
    } while ((counts[1].data[0] < one.size() || counts[4].data[0] < 2) && Clock::now() < deadline);
    EXPECT_EQ(counts[0].data[0], 0);
    EXPECT_EQ(counts[1].data[0], one.size());
    EXPECT_EQ(counts[4].data[0], 2);

    unsigned char buf[4096];
    int got = -1;
    // Never more than asked for; the rest stays, in order.
    ASSERT_EQ(QOR_GetUartData(m_handle, 1, buf, 100, &got), 0);
    ASSERT_EQ(got, 100);
    std::string fetched(reinterpret_cast<char*>(buf), 100);
    ASSERT_EQ(QOR_GetUartData(m_handle, 1, buf, 4096, &got), 0);
    ASSERT_EQ(got, static_cast<int>(one.size()) - 100);
    fetched.append(reinterpret_cast<char*>(buf), static_cast<size_t>(got));
    EXPECT_EQ(fetched, one);
    ASSERT_EQ(QOR_GetUartData(m_handle, 4, buf, 4096, &got), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(got)), "AB");
    // A drained UART is not an error: the call succeeds with got 0.
    ASSERT_EQ(QOR_GetUartData(m_handle, 4, buf, 4096, &got), 0);
    EXPECT_EQ(got, 0);
    // A null count pointer is refused.
    EXPECT_NE(QOR_GetUartData(m_handle, 1, buf, 10, nullptr), 0);
    close(fd1);
    close(fd4);
}

TEST_F(QornetCard, FullReceiveBufferKeepsTheOldestBytes) {
    // The card's receive buffer holds 64 bytes while 100 are written.
    ASSERT_NO_FATAL_FAILURE(Start({"--ports", "1", "--uart-buffer", "64"}));
    Open(0);
    int fd = open(m_sim->Uart(0, 0).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text += static_cast<char>('0' + i % 10);
    }
    ASSERT_EQ(write(fd, text.data(), text.size()), 100);
    uint16_t waiting = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (waiting < 64 && Clock::now() < deadline) {
        ASSERT_EQ(QOR_GetParam16(m_handle, 327, &waiting, 0), 0);
    }
    // The count is read again after a pause, so a count still rising past 64 would be caught, not
    // just one that reached it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(QOR_GetParam16(m_handle, 327, &waiting, 0), 0);
    EXPECT_EQ(waiting, 64);
    unsigned char buf[4096];
    int got = 0;
    ASSERT_EQ(QOR_GetUartData(m_handle, 0, buf, 4096, &got), 0);
    // What is kept is the first 64 bytes written; the last 36 were dropped.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(got)),
              text.substr(0, 64));
    close(fd);
}

TEST_F(QornetCard, SilentCardFailsEveryCallWithinItsBound) {
    ASSERT_NO_FATAL_FAILURE(Start({"--ports", "6"}));
    Open(0);
    // SIGUSR1 makes the card stop answering, and SIGUSR2 below makes it answer again with the
    // connection still open.
    ASSERT_TRUE(m_sim->Signal(SIGUSR1));
    QOR_ParamRecord counts[6];
    for (int i = 0; i < 6; ++i) {
        counts[i] = Rec(327, static_cast<uint16_t>(i), 1);
    }
    unsigned char buf[16];
    int got = 0;
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    QOR_ParamRecord setting = Rec(329, 0, 2, 9600);
    // Every call is named so a failure message says which one; Open is among them and must leave
    // its handle null.
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"GetMulParam", [&] { return QOR_GetMulParam(m_handle, counts, 6); }},
        {"SetMulParam", [&] { return QOR_SetMulParam(m_handle, &setting, 1, 0); }},
        {"GetParam16", [&] { return QOR_GetParam16(m_handle, 635, &v16, 0); }},
        {"GetParam32", [&] { return QOR_GetParam32(m_handle, 481, &v32, 0); }},
        {"SetParam16", [&] { return QOR_SetParam16(m_handle, 335, 1, 0, 0); }},
        {"SendUartData",
         [&] {
             return QOR_SendUartData(m_handle, 0, reinterpret_cast<const unsigned char*>("x"), 1);
         }},
        {"GetUartData", [&] { return QOR_GetUartData(m_handle, 0, buf, 16, &got); }},
        {"Open",
         [&] {
             QOR_HANDLE h = 0;
             const int r = QOR_Open(&h, 0, 0);
             EXPECT_EQ(h, nullptr);
             return r;
         }},
    };
    for (const auto& [name, call] : calls) {
        const auto t0 = Clock::now();
        EXPECT_NE(call(), 0) << name;
        EXPECT_LT(Clock::now() - t0, kCallBound) << name;
    }
    // The connection survives; it works again once the card speaks.
    ASSERT_TRUE(m_sim->Signal(SIGUSR2));
    EXPECT_EQ(QOR_GetParam16(m_handle, 635, &v16, 0), 0);
}

TEST_F(QornetCard, PowerCyclePutsAWrittenIdInForce) {
    ASSERT_NO_FATAL_FAILURE(Start({"--card-id", "4", "--ports", "1"}));
    Open(4);
    int fd = open(m_sim->Uart(0, 0).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // Bytes written before the power cycle let the later count of 0 show that the cycle emptied
    // the buffer.
    ASSERT_EQ(write(fd, "stale", 5), 5);
    // 501 holds the card ID; the write reads back as 9 at once, yet no new connection to ID 9
    // opens until the power cycle.
    ASSERT_EQ(QOR_SetParam16(m_handle, 501, 9, 0, 0), 0);
    // Until the power cycle the card keeps answering to its old ID.
    uint16_t id = 0;
    ASSERT_EQ(QOR_GetParam16(m_handle, 501, &id, 0), 0);
    EXPECT_EQ(id, 9);
    QOR_HANDLE h = 0;
    EXPECT_NE(QOR_Open(&h, 0, 9), 0);
    // SIGHUP power-cycles the card; the handle opened for ID 4 stops working and ID 9 can now be
    // opened.
    ASSERT_TRUE(m_sim->Signal(SIGHUP));
    EXPECT_NE(QOR_GetParam16(m_handle, 501, &id, 0), 0) << "the old ID no longer answers";
    ASSERT_EQ(QOR_Open(&h, 0, 9), 0);
    EXPECT_EQ(QOR_GetParam16(h, 501, &id, 0), 0);
    EXPECT_EQ(id, 9);
    // A power cycle empties the UART's receive buffer.
    uint16_t waiting = 99;
    EXPECT_EQ(QOR_GetParam16(h, 327, &waiting, 0), 0);
    EXPECT_EQ(waiting, 0);
    close(fd);
    QOR_Close(h);
    // With the new ID in force, ID 4 no longer opens.
    EXPECT_NE(QOR_Open(&h, 0, 4), 0);
}

TEST_F(QornetCard, SeveralCardsOnOneLinkAnswerToTheirOwnIds) {
    ASSERT_NO_FATAL_FAILURE(
        Start({"--cards", "3", "--card-id", "20", "--serial", "7:100", "--ports", "2,1"}));
    // Three cards take IDs 20, 21 and 22 and serial low halves 100, 101 and 102; --ports 2,1 gives
    // card 0 two UARTs and the others one, so only card 0 accepts UART 1.
    for (int k = 0; k < 3; ++k) {
        QOR_HANDLE h = 0;
        ASSERT_EQ(QOR_Open(&h, 0, 20 + k), 0) << k;
        uint32_t lo = 0;
        EXPECT_EQ(QOR_GetParam32(h, 340, &lo, 1), 0);
        EXPECT_EQ(lo, 100u + static_cast<uint32_t>(k));
        int fd = open(m_sim->Uart(k, 0).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        const std::string tag = "card" + std::to_string(k);
        ASSERT_EQ(QOR_SendUartData(h, 0, reinterpret_cast<const unsigned char*>(tag.data()),
                                   static_cast<int>(tag.size())),
                  0);
        EXPECT_EQ(ReadFor(fd, tag.size()), tag);
        close(fd);
        EXPECT_EQ(QOR_SendUartData(h, 1, reinterpret_cast<const unsigned char*>("x"), 1),
                  k == 0 ? 0 : QOR_ERR_ARGUMENT);
        QOR_Close(h);
    }
}

TEST_F(QornetCard, LostRepliesAreRetriedWithoutDoingAnythingTwice) {
    // Every second reply is lost after the card has carried out the request.
    ASSERT_NO_FATAL_FAILURE(Start({"--ports", "2", "--lose-replies", "2"}));
    Open(0);
    int fd = open(m_sim->Uart(0, 1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string expected;
    for (int i = 0; i < 12; ++i) {
        const std::string msg = "m" + std::to_string(i) + ";";
        ASSERT_EQ(QOR_SendUartData(m_handle, 1, reinterpret_cast<const unsigned char*>(msg.data()),
                                   static_cast<int>(msg.size())),
                  0)
            << i;
        expected += msg;
    }
    // One byte more than expected is asked for, so a message carried out twice would show as extra
    // text.
    EXPECT_EQ(ReadFor(fd, expected.size() + 1, 300), expected);

    std::string written;
    for (int i = 0; i < 1500; ++i) {
        written += static_cast<char>(i % 253);
    }
    ASSERT_EQ(write(fd, written.data(), written.size()), static_cast<ssize_t>(written.size()));
    std::string fetched;
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    // At least fifteen fetches of at most 100 bytes, with every second reply lost; a retry that
    // took bytes a second time would leave gaps, so the joined result must equal the written
    // bytes.
    while (fetched.size() < written.size() && Clock::now() < deadline) {
        unsigned char buf[100];
        int got = 0;
        ASSERT_EQ(QOR_GetUartData(m_handle, 1, buf, sizeof buf, &got), 0);
        fetched.append(reinterpret_cast<char*>(buf), static_cast<size_t>(got));
    }
    EXPECT_EQ(fetched, written);
    close(fd);
}

TEST_F(QornetCard, ConcurrentCallsAndACloseOnAnotherThreadAreSafe) {
    ASSERT_NO_FATAL_FAILURE(Start({"--ports", "2"}));
    Open(0);
    int fd = open(m_sim->Uart(0, 0).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // A local copy is used because m_handle is zeroed after the close while the threads still call
    // with it.
    const QOR_HANDLE h = m_handle;
    std::atomic<int> unexpected{0};
    std::atomic<int> sent{0};
    std::atomic<int> reads{0};
    // Each thread calls until the handle is gone; any result other than
    // success or "not an open connection" is a fault.
    auto run = [&](bool send) {
        // The three-second deadline ends a thread even if the close never takes effect.
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < deadline) {
            uint16_t type = 0;
            const int r =
                send ? QOR_SendUartData(h, 0, reinterpret_cast<const unsigned char*>("z"), 1)
                     : QOR_GetParam16(h, 635, &type, 0);
            // QOR_ERR_HANDLE is the expected end once the main thread's close lands.
            if (r == QOR_ERR_HANDLE) {
                return;
            }
            if (r != 0) {
                ++unexpected;
            } else {
                ++(send ? sent : reads);
            }
        }
    };
    std::thread a(run, false);
    std::thread b(run, true);
    const auto busyUntil = Clock::now() + std::chrono::seconds(2);
    // Wait until each thread has at least 20 successes, or two seconds, so the close lands while
    // calls are running.
    while ((sent.load() < 20 || reads.load() < 20) && Clock::now() < busyUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(QOR_Close(h), 0);
    m_handle = 0;
    a.join();
    b.join();
    EXPECT_EQ(unexpected.load(), 0);
    // Every send that reported success reached the line, once.
    const std::string line = ReadFor(fd, static_cast<size_t>(sent.load()) + 1, 300);
    EXPECT_EQ(line, std::string(static_cast<size_t>(sent.load()), 'z'));
    close(fd);
}
