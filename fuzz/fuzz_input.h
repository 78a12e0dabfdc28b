// Shared pieces of the waveform harnesses: structured inputs from the fuzzer's bytes, exactly
// sized buffers (so that AddressSanitizer sees a write one past what the behaviour allows),
// and the comparison with the plain oracle, which turns any difference into a crash.
#pragma once

#include "korvel/korvel.h"
#include "waveform/oracle.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace fuzz {

inline AnalyzerHandle handle() {
    static AnalyzerHandle h = CreateAnalyzerWrapper(KORVEL_FAMILY_QSFP);
    return h;
}

[[noreturn]] inline void mismatch(const char* what) {
    std::fprintf(stderr, "fast and oracle differ: %s\n", what);
    std::abort();
}

inline void expect(bool same, const char* what) {
    if (!same) {
        mismatch(what);
    }
}

inline bool sameBits(const double* a, const double* b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

// A heap array of exactly n entries; with n == 0 a pointer that must never be touched.
template <class T> struct Exact {
    explicit Exact(std::size_t n, T fill = T{}) : size(n), data(new T[n == 0 ? 1 : n]) {
        for (std::size_t k = 0; k < (n == 0 ? 1 : n); ++k) {
            data[k] = fill;
        }
        if (n == 0) {
            // A zero-size request still gets one entry here; hand out a pointer past it so
            // that any access through it is reported.
            zero = true;
        }
    }
    T* get() { return zero ? data.get() + 1 : data.get(); }
    std::size_t size;
    std::unique_ptr<T[]> data;
    bool zero = false;
};

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data, size) {}

    std::size_t count(std::size_t max) { return p_.ConsumeIntegralInRange<std::size_t>(0, max); }
    std::int32_t signedCount(std::int32_t max) {
        return p_.ConsumeIntegralInRange<std::int32_t>(-2, max);
    }
    bool flag() { return p_.ConsumeBool(); }

    double special() {
        static constexpr double kPool[] = {0.0,
                                           -0.0,
                                           -1.0,
                                           1.0,
                                           2.4,
                                           3.3,
                                           -2.5,
                                           std::numeric_limits<double>::quiet_NaN(),
                                           std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity(),
                                           2.3999999999999995,
                                           2.4000000000000004};
        return kPool[p_.ConsumeIntegralInRange<std::size_t>(0, std::size(kPool) - 1)];
    }

    double value() {
        switch (p_.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return special();
        case 1:
            return p_.ConsumeFloatingPoint<double>();
        default:
            return static_cast<double>(p_.ConsumeIntegralInRange<int>(-4, 40)) * 0.5;
        }
    }

    // Times: mostly rising (as captured) with occasional anything.
    std::vector<double> times(std::size_t n) {
        std::vector<double> v(n);
        const bool rising = flag();
        double t = static_cast<double>(p_.ConsumeIntegralInRange<int>(-3, 3));
        for (auto& x : v) {
            if (rising && p_.ConsumeIntegralInRange<int>(0, 7) != 0) {
                t += static_cast<double>(p_.ConsumeIntegralInRange<int>(0, 3)) * 0.5;
                x = t;
            } else {
                x = value();
            }
        }
        return v;
    }

    std::vector<double> line(std::size_t n) {
        std::vector<double> v(n);
        double level = 3.3;
        for (auto& x : v) {
            const int choice = p_.ConsumeIntegralInRange<int>(0, 9);
            if (choice == 0) {
                x = value();
            } else {
                if (choice == 1) {
                    level = level > 2.4 ? 0.0 : 3.3;
                }
                x = level;
            }
        }
        return v;
    }

    std::vector<std::int32_t> bits(std::size_t n) {
        std::vector<std::int32_t> v(n);
        for (auto& x : v) {
            x = p_.ConsumeIntegralInRange<std::int32_t>(-1, 2);
        }
        return v;
    }

private:
    FuzzedDataProvider p_;
};

// The START and STOP times of packet windows, some just beside an edge so that the strict
// comparisons at the window ends are exercised, with counts that may be 0 or negative.
struct Windows {
    std::vector<double> starts;
    std::vector<double> stops;
    std::int32_t startCount;
    std::int32_t stopCount;
};

inline Windows windowsAround(Input& in, const std::vector<double>& edges) {
    const std::size_t n = edges.size();
    const std::size_t startSize = 1 + in.count(20);
    const std::size_t stopSize = in.count(20);
    Windows w{in.times(startSize), in.times(stopSize), 0, 0};
    for (auto* v : {&w.starts, &w.stops}) {
        for (auto& x : *v) {
            if (n > 0 && in.flag()) {
                x = edges[in.count(n - 1)] + (in.flag() ? 0.5 : -0.5);
            }
        }
    }
    w.startCount = in.signedCount(static_cast<std::int32_t>(startSize));
    w.stopCount = in.signedCount(static_cast<std::int32_t>(stopSize));
    return w;
}

// How many edge times packet decoding keeps from the first n entries.
inline std::size_t keptByPackets(const double* edges, std::int32_t n) {
    std::size_t kept = 0;
    for (std::int32_t i = 0; i < n;) {
        if (i > 0 && edges[i] == 0.0) {
            break;
        }
        if (edges[i] < 0.0 && ++i == n) {
            break;
        }
        ++kept;
        ++i;
    }
    return kept;
}

} // namespace fuzz
