// Dense synthetic I2C traffic as packed logic, for the benchmarks and for the tests that need
// a large capture of known content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace Korvel::Testing {

// Packed logic, one byte per sample (bit 0 SCL, bit 1 SDA), 20 samples per bit: transactions
// of an address and 16 random data bytes, a repeated START into a read of 8 more in one of
// four, acknowledged except the last byte of a read, a short idle bus between them. Times are
// not random, so every run sees the same traffic.
inline std::vector<std::uint8_t> denseLogic(std::size_t samples, std::uint32_t seed = 7) {
    std::vector<std::uint8_t> out;
    out.reserve(samples + 4096);
    std::mt19937 rng(seed);
    bool scl = true, sda = true;
    const auto hold = [&](int n) {
        out.insert(out.end(), static_cast<std::size_t>(n),
                   static_cast<std::uint8_t>((scl ? 1U : 0U) | (sda ? 2U : 0U)));
    };
    const auto bit = [&](bool v) {
        hold(5); // SCL low, SDA still the previous bit
        sda = v;
        hold(5);
        scl = true;
        hold(10);
        scl = false;
    };
    const auto byte = [&](unsigned v, bool ack) {
        for (int k = 7; k >= 0; --k) {
            bit(((v >> k) & 1U) != 0);
        }
        bit(!ack);
    };
    while (out.size() < samples) {
        hold(40);
        sda = false; // START
        hold(10);
        scl = false;
        byte(0xA0, true);
        for (int k = 0; k < 16; ++k) {
            byte(rng() & 0xFFU, true);
        }
        if (rng() % 4 == 0) {
            hold(5); // repeated START
            sda = true;
            hold(5);
            scl = true;
            hold(10);
            sda = false;
            hold(10);
            scl = false;
            byte(0xA1, true);
            for (int k = 0; k < 8; ++k) {
                byte(rng() & 0xFFU, k < 7);
            }
        }
        hold(5); // STOP
        sda = false;
        hold(5);
        scl = true;
        hold(10);
        sda = true;
    }
    out.resize(samples);
    return out;
}

} // namespace Korvel::Testing
