// SPDX-License-Identifier: MIT
// Small helpers shared by the Caddis harnesses: options, medians and
// percentiles, resident memory, and the closing RESULT lines that the bench
// script collects.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace harness {

// "--name value" options; anything unknown ends the program with the usage.
class Options {
public:
    Options(int argc, char** argv, const char* usage) : m_usage(usage) {
        for (int i = 1; i < argc; ++i)
            m_args.emplace_back(argv[i]);
    }
    bool Flag(std::string_view name) {
        for (auto it = m_args.begin(); it != m_args.end(); ++it) {
            if (*it == name) {
                m_args.erase(it);
                return true;
            }
        }
        return false;
    }
    double Number(std::string_view name, double fallback) {
        for (auto it = m_args.begin(); it != m_args.end(); ++it) {
            if (*it != name)
                continue;
            if (it + 1 == m_args.end())
                Fail(std::string(name) + " wants a value");
            char* end = nullptr;
            const double value = std::strtod(it[1].c_str(), &end);
            if (end == it[1].c_str() || *end != '\0' || !(value > 0) || !std::isfinite(value))
                Fail(std::string(name) + " wants a positive number, not '" + it[1] + "'");
            m_args.erase(it, it + 2);
            return value;
        }
        return fallback;
    }
    // Call after every option was taken.
    void Done() {
        if (!m_args.empty())
            Fail("unknown argument '" + m_args.front() + "'");
    }

private:
    [[noreturn]] void Fail(const std::string& why) const {
        std::fprintf(stderr, "%s\n\n%s", why.c_str(), m_usage);
        std::exit(2);
    }
    const char* m_usage;
    std::vector<std::string> m_args;
};

// The p-th percentile (0..100) by nearest rank; NaN for no samples.
inline double Percentile(std::vector<double> samples, double p) {
    if (samples.empty())
        return std::nan("");
    const auto rank =
        static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
    const std::size_t index = rank == 0 ? 0 : std::min(rank, samples.size()) - 1;
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index),
                     samples.end());
    return samples[index];
}

inline double Median(std::vector<double> samples) {
    return Percentile(std::move(samples), 50);
}

// Resident set size of this process in bytes (0 when unreadable).
inline double ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    if (!(statm >> pages >> resident))
        return 0;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// One figure as the bench script reads it: "RESULT <figure> <baseline>
// <measured> <ratio>", numbers in the unit the figure's name ends with; "-"
// where a figure has no baseline.
inline void Result(const char* figure, double baseline, double measured) {
    auto text = [](double v) {
        char buf[64];
        if (std::isnan(v))
            return std::string("-");
        std::snprintf(buf, sizeof buf, "%.6g", v);
        return std::string(buf);
    };
    const double ratio = std::isnan(baseline) || baseline == 0 ? std::nan("") : measured / baseline;
    std::printf("RESULT %s %s %s %s\n", figure, text(baseline).c_str(), text(measured).c_str(),
                text(ratio).c_str());
    std::fflush(stdout);
}

inline constexpr double kNoBaseline = std::numeric_limits<double>::quiet_NaN();

} // namespace harness
