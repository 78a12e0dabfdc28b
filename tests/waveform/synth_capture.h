// Synthetic but realistic I2C captures: register reads with a repeated START, writes,
// NACKed last bytes and address NACKs, clock stretching after acknowledge clocks, slow edges
// with a sample half-way and a little noise, about 20 samples per bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace synth {

struct Capture {
    std::vector<double> times;
    std::vector<double> scl;
    std::vector<double> sda;
    std::string expectedText; // the packet text of the transactions, as the chain decodes it
};

class CaptureBuilder {
public:
    CaptureBuilder(std::size_t samples, std::uint32_t seed, double samplePeriod = 50e-9)
        : target_(samples), period_(samplePeriod), rng_(seed) {
        capture_.times.reserve(samples);
        capture_.scl.reserve(samples);
        capture_.sda.reserve(samples);
    }

    Capture build() {
        bool firstPacket = true;
        hold(40, true, true);
        while (remaining() > 0) {
            std::string packet = transaction();
            if (remaining() == 0 && !complete_) {
                break; // cut off: the last STOP never came
            }
            if (!firstPacket) {
                capture_.expectedText += ',';
            }
            capture_.expectedText += packet;
            firstPacket = false;
            hold(static_cast<int>(60 + rng_() % 200), true, true);
        }
        return std::move(capture_);
    }

private:
    std::size_t remaining() const {
        return capture_.times.size() >= target_ ? 0 : target_ - capture_.times.size();
    }

    double level(bool high) {
        const double noise = (static_cast<double>(rng_() % 1000) / 1000.0 - 0.5) * 0.1;
        return (high ? 3.3 : 0.0) + noise;
    }

    // One line change puts one sample half-way, as a slow edge would.
    void hold(int samples, bool scl, bool sda) {
        for (int n = 0; n < samples && remaining() > 0; ++n) {
            const bool sclMoving = n == 0 && scl != scl_;
            const bool sdaMoving = n == 0 && sda != sda_;
            capture_.times.push_back(static_cast<double>(capture_.times.size() + 1) * period_);
            capture_.scl.push_back(sclMoving ? 1.65 : level(scl));
            capture_.sda.push_back(sdaMoving ? 1.65 : level(sda));
        }
        scl_ = scl;
        sda_ = sda;
    }

    void bit(bool value) {
        hold(3, false, sda_);
        hold(7, false, value);
        hold(10, true, value);
    }

    // Eight data bits and the acknowledge clock; returns the byte's text.
    std::string byte(unsigned value, bool ack) {
        for (int b = 7; b >= 0; --b) {
            bit(((value >> b) & 1u) != 0);
        }
        bit(!ack);
        if (rng_() % 4 == 0) {
            hold(static_cast<int>(30 + rng_() % 150), false, sda_); // stretched by the target
        }
        char text[8];
        std::snprintf(text, sizeof text, "%02x %d", value & 0xffu, ack ? 0 : 1);
        return text;
    }

    void start() {
        hold(5, true, true);
        hold(5, true, false);
        hold(3, false, false);
    }

    // SCL rises once more before a repeated START; that edge is dropped and carries no bit.
    void repeatedStart() {
        hold(5, false, true);
        hold(5, true, true);
        hold(5, true, false);
        hold(3, false, false);
    }

    void stop() {
        const std::size_t before = capture_.times.size();
        hold(5, false, false);
        hold(5, true, false);
        hold(10, true, true);
        complete_ = capture_.times.size() - before == 20;
    }

    std::string transaction() {
        complete_ = false;
        const unsigned device = 0xa0u | ((rng_() % 4u) << 1);
        std::string text;
        start();
        const unsigned kind = rng_() % 4u;
        if (kind == 0) { // address NACK
            text = byte(device, false);
        } else if (kind == 1) { // write
            text = byte(device, true);
            const int length = 1 + static_cast<int>(rng_() % 6);
            for (int n = 0; n < length; ++n) {
                text += ' ' + byte(rng_() & 0xffu, true);
            }
        } else { // register read: write the offset, repeated START, read with a final NACK
            text = byte(device, true);
            text += ' ' + byte(rng_() & 0xffu, true);
            repeatedStart();
            text += ' ' + byte(device | 1u, true);
            const int length = 1 + static_cast<int>(rng_() % 8);
            for (int n = 0; n < length; ++n) {
                text += ' ' + byte(rng_() & 0xffu, n + 1 < length);
            }
        }
        stop();
        return text;
    }

    std::size_t target_;
    double period_;
    std::mt19937 rng_;
    Capture capture_;
    bool scl_ = true;
    bool sda_ = true;
    bool complete_ = false;
};

inline Capture makeCapture(std::size_t samples, std::uint32_t seed) {
    return CaptureBuilder(samples, seed).build();
}

} // namespace synth
