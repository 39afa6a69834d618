// SPDX-License-Identifier: MIT
// A scripted network library for the card panel's tests. It exports the 13
// QOR_ functions, records every call with its arguments, and answers from a
// small card model that the test plans: adapters, a parameter table, bytes
// waiting on each UART, and results to return.
//
// The test and the library share one Script object: the library exports
// ScriptedQornetScript(), which the test resolves with dlsym. Every member is
// inline so the test needs no link against the library.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace scripted {

// One 14-byte parameter record as the library sees it: seven 16-bit words.
using Record = std::array<uint16_t, 7>;

struct Call {
    std::string fn;
    std::vector<long long> args; // every scalar argument, handles as integers
    std::vector<uint8_t> bytes;  // the bytes of a QOR_SendUartData
    std::vector<Record> records; // the records as passed in (before any answer)
};

class Script {
public:
    // Back to a fresh card: no adapters, empty table, no planned results.
    void Reset() { *this = Script(); }

    // ---- results ----
    // The next call to fn returns result (a queue per function); once the
    // queue is empty, calls return the default for fn (0 unless set).
    void PlanResult(const std::string& fn, int result) { m_planned[fn].push_back(result); }
    void SetDefaultResult(const std::string& fn, int result) { m_defaults[fn] = result; }
    int NextResult(const std::string& fn) {
        auto it = m_planned.find(fn);
        if (it != m_planned.end() && !it->second.empty()) {
            const int r = it->second.front();
            it->second.pop_front();
            return r;
        }
        auto d = m_defaults.find(fn);
        return d == m_defaults.end() ? 0 : d->second;
    }

    // ---- QOR_FindNetCard ----
    std::vector<std::string> adapters;
    // When set, the count reported instead of adapters.size().
    std::optional<int> reportedAdapterCount;

    // ---- QOR_Open ----
    uintptr_t openHandle = 0x5a5a;

    // ---- parameter table (QOR_Get/SetParam16/32, QOR_Get/SetMulParam) ----
    void SetParam(int address, int index, uint32_t value) { m_params[{address, index}] = value; }
    std::optional<uint32_t> Param(int address, int index) const {
        auto it = m_params.find({address, index});
        if (it == m_params.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    // Single reads of this parameter fail (the other reads still succeed).
    void FailRead(int address, int index) { m_failedReads[{address, index}] = true; }
    bool ReadFails(int address, int index) const { return m_failedReads.count({address, index}); }

    // ---- UARTs ----
    // Bytes that arrive on a card UART and wait to be fetched.
    void Receive(int uart, const std::vector<uint8_t>& bytes) {
        m_waiting.at(uart).insert(m_waiting.at(uart).end(), bytes.begin(), bytes.end());
    }
    size_t Waiting(int uart) const { return m_waiting.at(uart).size(); }
    // Parameter 327 reports this word instead of the real waiting count.
    void OverrideWaitingWord(int uart, uint16_t word) { m_waitingOverride[uart] = word; }
    uint16_t WaitingWord(int uart) const {
        auto it = m_waitingOverride.find(uart);
        if (it != m_waitingOverride.end()) {
            return it->second;
        }
        return static_cast<uint16_t>(std::min<size_t>(Waiting(uart), 0xffff));
    }
    // Takes up to n waiting bytes of a UART, oldest first.
    std::vector<uint8_t> Take(int uart, size_t n) {
        auto& q = m_waiting.at(uart);
        n = std::min(n, q.size());
        std::vector<uint8_t> out(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
        q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
    }
    // Bytes sent out of each UART with QOR_SendUartData, accepted ones only.
    std::array<std::vector<uint8_t>, 6> sent;

    // ---- the call log ----
    std::vector<Call> calls;
    std::vector<Call> CallsTo(const std::string& fn) const {
        std::vector<Call> out;
        for (const auto& c : calls) {
            if (c.fn == fn) {
                out.push_back(c);
            }
        }
        return out;
    }
    std::vector<std::string> CallNames() const {
        std::vector<std::string> out;
        for (const auto& c : calls) {
            out.push_back(c.fn);
        }
        return out;
    }
    void ClearCalls() { calls.clear(); }

private:
    std::map<std::string, std::deque<int>> m_planned;
    std::map<std::string, int> m_defaults;
    std::map<std::pair<int, int>, uint32_t> m_params;
    std::map<std::pair<int, int>, bool> m_failedReads;
    std::array<std::deque<uint8_t>, 6> m_waiting;
    std::map<int, uint16_t> m_waitingOverride;
};

} // namespace scripted

// Name of the control function the library exports.
#define SCRIPTED_QORNET_SCRIPT_SYMBOL "ScriptedQornetScript"
extern "C" {
using ScriptedQornetScriptFn = scripted::Script* (*)();
}
