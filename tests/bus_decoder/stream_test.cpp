// Results handed over as they are found must be the held result's, in time order: the block
// decoder (packed logic without timing) and the time-ordered line-change decoder (with timing),
// fed in pieces of any size, against the held result replayed.
#include "bus/bus_decoder.h"
#include "bus_decoder/bus_builder.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace Korvel::Bus {
namespace {

using Korvel::Testing::BusBuilder;
using Korvel::Testing::BusTiming;

// 17 significant digits tell any two different doubles apart, so equal text means equal times and
// the recorded lines can be compared as strings.
std::string timeText(double t) {
    std::ostringstream out;
    out.precision(17);
    out << t;
    return out.str();
}

// Every event as one line of text; bytes without the segment header, which a stream knows only
// as far as the address has been clocked in.
class Recorder final : public DecodeSink {
public:
    // With violations false the violation events are dropped. The held result has its timing
    // report in both passes, so its replay must leave them out to match a stream decoded without
    // timing.
    explicit Recorder(bool violations) : violations_(violations) {}
    std::vector<std::string> lines;
    // The event times, index for index with lines, kept as numbers so that the order can be
    // checked without parsing text.
    std::vector<double> times;

    // Writes only what is settled at the START. The address and the way the segment ended follow
    // in the end line.
    void segmentStarted(const Segment& s, std::size_t index) override {
        add(s.startTime, "start " + std::to_string(index) + " " + timeText(s.startTime) + " " +
                             std::to_string(s.repeatedStart));
    }
    void byteDecoded(const Segment&, std::size_t index, std::size_t byteIndex,
                     const DecodedByte& b) override {
        add(b.time, "byte " + std::to_string(index) + "." + std::to_string(byteIndex) + " " +
                        timeText(b.time) + " " + timeText(b.ackTime) + " " +
                        std::to_string(b.value) + " " + std::to_string(b.ack));
    }
    // The address fields are written here because they are final once the segment has ended. The
    // three flags run together: "addr 101" is a segment with an address, not ten-bit, and a read.
    void segmentEnded(const Segment& s, std::size_t index, std::size_t bytes) override {
        add(s.endTime, "end " + std::to_string(index) + " " + timeText(s.endTime) + " " +
                           std::to_string(static_cast<int>(s.end)) + " addr " +
                           std::to_string(s.hasAddress) + std::to_string(s.tenBit) +
                           std::to_string(s.read) + " " + std::to_string(s.address) + "/" +
                           std::to_string(s.addressBytes) + " trailing " +
                           std::to_string(s.trailingBits) + " bytes " + std::to_string(bytes));
    }
    void busError(const BusError& e, std::ptrdiff_t segment) override {
        add(e.time, "error " + std::to_string(segment) + " " + timeText(e.time) + " " +
                        std::to_string(static_cast<int>(e.kind)) + " " + std::to_string(e.bits));
    }
    void violation(const Violation& v, std::ptrdiff_t segment) override {
        if (violations_) {
            add(v.time, "violation " + std::to_string(segment) + " " + timeText(v.time) + " " +
                            std::to_string(static_cast<int>(v.parameter)) + " " +
                            timeText(v.measured) + " " + std::to_string(v.modes));
        }
    }

private:
    // The only place that grows the two vectors, which keeps them the same length.
    void add(double t, std::string line) {
        times.push_back(t);
        lines.push_back(std::move(line));
    }
    bool violations_;
};

// Traffic with the situations the decoder tells apart, then random damage: flipped samples
// anywhere make STARTs and STOPs inside bytes, stray pulses and cut transactions.
std::vector<std::uint8_t> randomBus(std::mt19937& rng) {
    BusTiming timing;
    // Low and high times of 2, 3, 4 or 5 us, drawn separately. At 4 MHz that is 8 to 20 samples
    // for each level.
    timing.low = 2e-6 + 1e-6 * static_cast<double>(rng() % 4);
    timing.high = 2e-6 + 1e-6 * static_cast<double>(rng() % 4);
    BusBuilder bus(4e6, timing);
    if (rng() % 3 == 0) {
        bus.bit(true).bit(false); // stray pulses before the first START
    }
    bus.idle(5e-6);
    const int transactions = 1 + static_cast<int>(rng() % 6);
    for (int t = 0; t < transactions; ++t) {
        if (rng() % 6 == 0) {
            // A START and a STOP with no clock pulse between: the STOP's setup is measured
            // from the last rising edge, which lies before the segment.
            bus.startCondition().sdaRise();
        }
        bus.start();
        const int bytes = static_cast<int>(rng() % 5);
        for (int b = 0; b < bytes; ++b) {
            // One byte in four is drawn from 0xF0 to 0xF7, the I2C prefix 11110 of a ten-bit
            // address, which plain random bytes would hit only once in 32.
            const auto value =
                static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xF0 | (rng() % 8) : rng() % 256);
            bus.byte(value, rng() % 4 != 0);
            // 12 us is more than twice the longest low time drawn above, so the stretch stands out
            // from an ordinary clock.
            if (rng() % 8 == 0) {
                bus.stretch(12e-6);
            }
        }
        // Cases 3 and 4 reach default, so a plain STOP is the most frequent ending. Case 2 leaves
        // the bus without a STOP only after the last transaction; earlier ones fall through to the
        // STOP.
        switch (rng() % 5) {
        case 0:
            bus.repeatedStart();
            bus.byte(static_cast<std::uint8_t>(rng() % 256), true);
            bus.stop();
            break;
        case 1:
            bus.byteThenStartInAck(static_cast<std::uint8_t>(rng() % 256));
            bus.sclLow().byte(0x51, true).stop();
            break;
        case 2:
            if (t + 1 == transactions) {
                break; // the capture ends inside the transaction
            }
            [[fallthrough]];
        default:
            bus.stop();
        }
    }
    bus.finish();
    // The samples are moved out only after finish(), and the builder is not used again.
    std::vector<std::uint8_t> s = std::move(bus.samples);
    // A quarter of the runs are left undamaged on purpose; the others get 0 to 11 flips.
    const std::size_t flips = rng() % 4 == 0 ? 0 : rng() % 12;
    for (std::size_t f = 0; f < flips && !s.empty(); ++f) {
        // The mask is 1, 2 or 3: it flips SCL in bit 0, SDA in bit 1, or both in the same sample.
        // Two flips that hit one sample can cancel out.
        s[rng() % s.size()] ^= static_cast<std::uint8_t>(1U + rng() % 3);
    }
    return s;
}

// The two lines moved to other bits of wider samples, with noise on the other channels.
std::vector<std::uint8_t> widen(const std::vector<std::uint8_t>& in, unsigned unit, unsigned scl,
                                unsigned sda, std::mt19937& rng) {
    // Each input byte becomes one sample of unit bytes. The noise is written first and the two
    // line bits are then put over it; the other way round the noise would destroy them.
    std::vector<std::uint8_t> out(in.size() * unit);
    for (std::size_t i = 0; i < in.size(); ++i) {
        std::uint8_t* s = out.data() + i * unit;
        for (unsigned k = 0; k < unit; ++k) {
            s[k] = static_cast<std::uint8_t>(rng());
        }
        const auto put = [&](unsigned bit, bool high) {
            // Clears the bit before setting it, because the noise may have left a 1 there. Bit 11
            // of a two-byte sample is bit 3 of byte 1, mask 0x08.
            s[bit / 8] = static_cast<std::uint8_t>((s[bit / 8] & ~(1U << (bit % 8))) |
                                                   ((high ? 1U : 0U) << (bit % 8)));
        };
        // The two bits must differ, or the second put would overwrite the first. The caller sees
        // to that.
        put(scl, (in[i] & 1U) != 0);
        put(sda, (in[i] & 2U) != 0);
    }
    return out;
}

// The counts are compared first, so the loop can index both lists. A failed ASSERT leaves only
// this function, and the calling test goes on with its next checks.
void expectSame(const Recorder& got, const Recorder& want, const std::string& what) {
    ASSERT_EQ(got.lines.size(), want.lines.size()) << what;
    for (std::size_t i = 0; i < want.lines.size(); ++i) {
        ASSERT_EQ(got.lines[i], want.lines[i]) << what << " event " << i;
    }
}

TEST(StreamedResults, MatchTheHeldResultInTimeOrder) {
    // One generator feeds the traffic, the widening and the piece sizes, so one draw more or less
    // anywhere changes all the rounds after it.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 600; ++round) {
        const std::vector<std::uint8_t> narrow = randomBus(rng);
        // Rounds 3, 7, 11 and so on use two-byte samples with the lines on random bits. The others
        // keep one byte with SCL in bit 0 and SDA in bit 1, as the builder writes them.
        const unsigned unit = round % 4 == 3 ? 2 : 1;
        const unsigned scl = unit == 1 ? 0 : static_cast<unsigned>(rng() % 16);
        unsigned sda = unit == 1 ? 1 : static_cast<unsigned>(rng() % 16);
        if (sda == scl) {
            // Adding 5 modulo 16 always gives another bit: SCL on 13 puts SDA on 2.
            sda = (scl + 5) % 16;
        }
        const std::vector<std::uint8_t> samples =
            unit == 1 ? narrow : widen(narrow, unit, scl, sda, rng);
        const double rate = 4e6;
        // Decoded once from the whole capture and used as the reference for both passes below.
        const DecodeResult held = decodeLogic(samples, unit, scl, sda, rate);
        const std::string what = "round " + std::to_string(round);

        for (const bool timing : {false, true}) {
            Recorder want(timing);
            // The replay goes through the same sink interface as the stream, so both sides are
            // turned into text by the same code.
            replay(held, want);

            Recorder got(timing);
            DecodeOptions options;
            options.timing = timing;
            // Nothing below compares stretches, neither as events nor in the summary.
            options.stretches = false;
            options.timeOrdered = true;
            LogicDecoder decoder(unit, scl, sda, rate, got, options);
            // Pieces of any size, a sample split between two of them included.
            for (std::size_t at = 0; at < samples.size();) {
                // The size is in bytes, not samples, so an odd piece cuts a two-byte sample in
                // half. It is at least 1, so the loop always moves on.
                const std::size_t n = std::min<std::size_t>(1 + rng() % 300, samples.size() - at);
                decoder.feed(std::span(samples).subspan(at, n));
                at += n;
            }
            // Must come before the comparison: a transaction still open at the last sample can
            // only be ended once the decoder knows that no more samples follow.
            decoder.finish();
            expectSame(got, want, what + (timing ? " with timing" : " without timing"));
            // Equal lines alone would not show an order that is wrong on both sides. Events at the
            // same time are allowed.
            for (std::size_t i = 1; i < got.times.size(); ++i) {
                ASSERT_LE(got.times[i - 1], got.times[i]) << what << " event " << i;
            }
            const DecodeSummary& summary = decoder.summary();
            EXPECT_EQ(summary.segmentCount, held.segments.size()) << what;
            EXPECT_EQ(summary.errorCount, held.errors.size()) << what;
            EXPECT_EQ(summary.startCount, held.startCount) << what;
            EXPECT_EQ(summary.stopCount, held.stopCount) << what;
            // The timing part of the summary is compared only in the pass that asked for timing;
            // the counts above hold for both.
            if (timing) {
                EXPECT_EQ(summary.violationCount, held.timing.violations.size()) << what;
                for (std::size_t p = 0; p < kTimingParameterCount; ++p) {
                    EXPECT_EQ(summary.timing.measurements[p].count,
                              held.timing.measurements[p].count)
                        << what;
                    // Compares bit patterns, so the mean must agree to its last bit and a
                    // tolerance cannot hide a different way of summing. It also lets a NaN equal
                    // the same NaN.
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(summary.timing.measurements[p].mean),
                              std::bit_cast<std::uint64_t>(held.timing.measurements[p].mean))
                        << what;
                }
                EXPECT_EQ(summary.timing.compliant, held.timing.compliant) << what;
                EXPECT_EQ(summary.timing.sclFrequency, held.timing.sclFrequency) << what;
            }
        }
    }
}

} // namespace
} // namespace Korvel::Bus
