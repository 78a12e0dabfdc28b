// The timing report: measured bus timing checked against the three bus modes.
#include "bus/bus_decoder.h"
#include "bus_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

namespace {

using Korvel::Testing::BusBuilder;
using Korvel::Testing::BusTiming;
using namespace Korvel::Bus;

constexpr double kRate = 20e6; // 50 ns resolution
// One sample period, 50 ns, used below as the tolerance for measured times, because an edge is
// only known to the nearest sample.
constexpr double kStep = 1 / kRate;

// The builder writes one byte per sample with SCL in bit 0 and SDA in bit 1.
DecodeResult decodeBuilt(const BusBuilder& b) {
    return decodeLogic(b.samples, 1, 0, 1, kRate);
}

// Two transactions of standard-mode timing, the second after a repeated START.
void traffic(BusBuilder& b) {
    // Decodes to "a0 0 10 0 a1 0 55 1,a0 0 11 0": the comma stands at the STOP, not at the
    // repeated START. There is one repeated START and one gap between a STOP and a START, so those
    // two timings are measured once each.
    b.idle(20e-6).start().byte(0xA0, true).byte(0x10, true).repeatedStart().byte(0xA1, true);
    b.byte(0x55, false).stop().start().byte(0xA0, true).byte(0x11, true).stop();
}

// A set, so a parameter missed on every clock appears once and the tests can compare with the
// exact list of parameters expected.
std::set<TimingParameter> flagged(const DecodeResult& r, BusMode mode) {
    std::set<TimingParameter> out;
    for (const Violation& v : r.timing.violations) {
        if (v.misses(mode)) {
            out.insert(v.parameter);
        }
    }
    return out;
}

TEST(Timing, StandardModeBusMeetsEveryMode) {
    BusBuilder b(kRate);
    traffic(b);
    const DecodeResult r = decodeBuilt(b);
    EXPECT_TRUE(r.timing.violations.empty());
    EXPECT_TRUE(r.timing.compliant[0] && r.timing.compliant[1] && r.timing.compliant[2]);
    // 5 us low and 5 us high make a period of 10 us, which is 100 kHz.
    EXPECT_NEAR(r.timing.sclFrequency, 100e3, 1e3);
    const auto m = [&](TimingParameter p) {
        return r.timing.measurements[static_cast<std::size_t>(p)];
    };
    EXPECT_NEAR(m(TimingParameter::HighPeriod).min, 5e-6, kStep);
    EXPECT_NEAR(m(TimingParameter::LowPeriod).min, 5e-6, kStep);
    // SDA changes 1 us before the rising edge within a low time of 5 us, so the old bit is held
    // for the other 4 us after the falling edge.
    EXPECT_NEAR(m(TimingParameter::DataSetup).min, 1e-6, kStep);
    EXPECT_NEAR(m(TimingParameter::DataHold).min, 4e-6, kStep);
    EXPECT_NEAR(m(TimingParameter::StartHold).min, 5e-6, kStep);
    EXPECT_NEAR(m(TimingParameter::StartSetup).min, 5e-6, kStep);
    EXPECT_NEAR(m(TimingParameter::StopSetup).min, 5e-6, kStep);
    EXPECT_NEAR(m(TimingParameter::BusFree).min, 10e-6, kStep);
    EXPECT_EQ(m(TimingParameter::StartSetup).count, 1U); // only the repeated START has one
    EXPECT_EQ(m(TimingParameter::BusFree).count, 1U);
    EXPECT_TRUE(r.timing.stretches.empty());
}

TEST(Timing, ShortenedHighPeriodIsFlaggedWithItsTime) {
    BusBuilder b(kRate);
    b.idle(20e-6).start().byte(0xA0, true);
    // The next rising edge comes one low time after the end of the byte. The builder was given no
    // timing of its own, so the low time is the default one.
    const double rise = b.now() + BusTiming{}.low;
    b.bit(false, 2e-6); // one clock with tHIGH of 2 us: too short for standard mode only
    // The short clock carried a 0. With these seven 1 bits it makes the byte 7f, and the 0 sent
    // after them is its ACK, hence "7f 0" in the text.
    for (int k = 0; k < 7; ++k) {
        b.bit(true);
    }
    b.bit(false).stop();
    const DecodeResult r = decodeBuilt(b);
    EXPECT_EQ(packetText(r), "a0 0 7f 0");
    const auto it =
        std::find_if(r.timing.violations.begin(), r.timing.violations.end(),
                     [](const Violation& v) { return v.parameter == TimingParameter::HighPeriod; });
    ASSERT_NE(it, r.timing.violations.end());
    // modes holds one bit for each BusMode. Comparing the whole value also proves that neither of
    // the faster modes is marked.
    EXPECT_EQ(it->modes, 1U << static_cast<unsigned>(BusMode::Standard));
    // A high period is reported at the rising edge where it begins, not at the falling edge where
    // its length becomes known.
    EXPECT_NEAR(it->time, rise, kStep);
    EXPECT_NEAR(it->measured, 2e-6, kStep);
    EXPECT_DOUBLE_EQ(it->limit(BusMode::Standard), 4.0e-6);
    EXPECT_FALSE(r.timing.compliant[static_cast<std::size_t>(BusMode::Standard)]);
    EXPECT_TRUE(r.timing.compliant[static_cast<std::size_t>(BusMode::Fast)]);
    EXPECT_TRUE(r.timing.compliant[static_cast<std::size_t>(BusMode::FastPlus)]);
    const auto standard = flagged(r, BusMode::Standard);
    // The short clock is also a 143 kHz period; nothing else may be flagged.
    EXPECT_EQ(standard, (std::set<TimingParameter>{TimingParameter::SclFrequency,
                                                   TimingParameter::HighPeriod}));
}

// One change to the default timing and everything it should flag. Each set is compared for
// equality, so a parameter flagged in addition fails the case too.
struct TimingCase {
    const char* name;
    std::function<void(BusTiming&)> change;
    std::set<TimingParameter> standard; // flagged in standard mode
    std::set<TimingParameter> fast;     // flagged in fast mode
};

TEST(Timing, EachParameterIsCheckedAgainstEachMode) {
    using P = TimingParameter;
    // Changing a level time also changes the clock rate, so several cases expect SclFrequency as
    // well. With a low time of 3 us and the default high time of 5 us the period is 8 us, or 125
    // kHz, above the 100 kHz of standard mode but within the 400 kHz of fast mode.
    const TimingCase cases[] = {
        {"short tLOW", [](BusTiming& t) { t.low = 3e-6; }, {P::LowPeriod, P::SclFrequency}, {}},
        {"fast-mode clock",
         [](BusTiming& t) {
             // A period of 2.6 us is about 385 kHz, just under the fast-mode limit of 400 kHz, so
             // only standard mode is missed.
             t.low = 1.4e-6;
             t.high = 1.2e-6;
             t.dataSetup = 0.3e-6;
         },
         {P::LowPeriod, P::HighPeriod, P::SclFrequency},
         {}},
        {"fast-mode low time at fast-mode-plus speed",
         [](BusTiming& t) {
             // A period of 1.0 us is 1 MHz, too fast for both standard and fast mode.
             t.low = 0.6e-6;
             t.high = 0.4e-6;
             t.dataSetup = 0.2e-6;
         },
         {P::LowPeriod, P::HighPeriod, P::SclFrequency},
         {P::LowPeriod, P::HighPeriod, P::SclFrequency}},
        {"short START hold", [](BusTiming& t) { t.startHold = 3e-6; }, {P::StartHold}, {}},
        {"short repeated-START setup",
         [](BusTiming& t) { t.startSetup = 3e-6; },
         {P::StartSetup},
         {}},
        {"short STOP setup",
         [](BusTiming& t) { t.stopSetup = 0.5e-6; },
         {P::StopSetup},
         {P::StopSetup}},
        {"short bus free time", [](BusTiming& t) { t.busFree = 1e-6; }, {P::BusFree}, {P::BusFree}},
        {"short data setup", [](BusTiming& t) { t.dataSetup = 0.15e-6; }, {P::DataSetup}, {}},
        // One sample short of a limit is within the sampling uncertainty: not flagged.
        {"one sample short", [](BusTiming& t) { t.startHold = 4.0e-6 - kStep; }, {}, {}},
        {"two samples short",
         [](BusTiming& t) { t.startHold = 4.0e-6 - 2 * kStep; },
         {P::StartHold},
         {}},
    };
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(c.name);
        BusTiming t;
        c.change(t);
        BusBuilder b(kRate, t);
        traffic(b);
        const DecodeResult r = decodeBuilt(b);
        // The bytes must come out the same in every case: timing that misses a mode is reported
        // but does not change what is decoded.
        EXPECT_EQ(packetText(r), "a0 0 10 0 a1 0 55 1,a0 0 11 0");
        EXPECT_EQ(flagged(r, BusMode::Standard), c.standard);
        EXPECT_EQ(flagged(r, BusMode::Fast), c.fast);
        // Each record names every mode it misses, and a mode's count is its records.
        std::size_t perMode[kBusModeCount] = {};
        // Recounts the misses from the records, to hold the report's own counters against them
        // below.
        for (const Violation& v : r.timing.violations) {
            EXPECT_NE(v.modes, 0U);
            for (std::size_t m = 0; m < kBusModeCount; ++m) {
                const auto mode = static_cast<BusMode>(m);
                perMode[m] += v.misses(mode);
                // The clock frequency is the one parameter with an upper limit. The others are
                // shortest times, so their comparison runs the other way.
                if (v.parameter == TimingParameter::SclFrequency) {
                    EXPECT_TRUE(!v.misses(mode) || v.measured > v.limit(mode));
                } else if (v.misses(mode)) {
                    // A time is a miss only if it is still too short with one sample added. For
                    // the 4.0 us START hold, 3.90 us gives 3.95 and is flagged, while 3.95 us
                    // gives 4.00 and is not.
                    EXPECT_LT(v.measured + kStep, v.limit(mode));
                } else {
                    // The factor just below 1 absorbs floating-point rounding when the measured
                    // time plus one sample lands exactly on the limit.
                    EXPECT_GE(v.measured + kStep, v.limit(mode) * (1 - 1e-9));
                }
            }
        }
        // A mode is compliant exactly when no record misses it, so the flag and the counter must
        // never disagree.
        for (std::size_t m = 0; m < kBusModeCount; ++m) {
            EXPECT_EQ(r.timing.violationsPerMode[m], perMode[m]);
            EXPECT_EQ(r.timing.compliant[m], perMode[m] == 0);
        }
    }
}

TEST(Timing, ClockStretchingIsReportedPerByte) {
    BusBuilder b(kRate);
    // A stretch is credited to the byte sent before it: the one after a0 belongs to byte 0 and the
    // one after 20 to byte 2.
    b.idle(20e-6).start().byte(0xA0, true).stretch(20e-6).byte(0x10, true).byte(0x20, true);
    b.stretch(3e-6).byte(0x30, true).stop();
    const DecodeResult r = decodeBuilt(b);
    EXPECT_NEAR(r.timing.nominalLow, 5e-6, kStep);
    ASSERT_EQ(r.timing.stretches.size(), 2U);
    EXPECT_EQ(r.timing.stretches[0].byte, 0U);
    EXPECT_NEAR(r.timing.stretches[0].duration, 20e-6, kStep);
    EXPECT_EQ(r.timing.stretches[1].byte, 2U);
    // The reported duration is the time given to stretch(). It is found here although 3 us is
    // shorter than the nominal low time of 5 us.
    EXPECT_NEAR(r.timing.stretches[1].duration, 3e-6, kStep);
    const Segment& s = r.segments.at(0);
    // The same stretches must show on the bytes themselves, and a byte without one holds exactly
    // 0.
    EXPECT_NEAR(s.bytes[0].stretch, 20e-6, kStep);
    EXPECT_EQ(s.bytes[1].stretch, 0.0);
    EXPECT_EQ(s.bytes[3].stretch, 0.0);
}

// The median clock period and low time are counted in whole resolution steps; a duration of
// exactly half a step more rounds up. Times here are exact binary fractions, so the quotients
// are exact too.
TEST(Timing, MediansRoundHalfStepsUp) {
    struct Row {
        double low;
        double nominalLow;
        double sclFrequency;
    };
    // With steps of 0.5 a low time of 1.25 is 2.5 steps, rounded up to 3, which is 1.5. Its period
    // of 2.25 is 4.5 steps, rounded up to 5, which is 2.5.
    constexpr double kResolution = 0.5;
    constexpr double kHigh = 1.0;
    const Row rows[] = {
        {1.25, 1.5, 1 / 2.5},  // 2.5 steps low, 4.5 steps period
        {1.0, 1.0, 1 / 2.0},   // whole steps
        {1.75, 2.0, 1 / 3.0},  // 3.5 and 5.5 steps
        {1.125, 1.0, 1 / 2.0}, // 2.25 and 4.25 steps round down
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("low " + std::to_string(row.low));
        // The trace is built by hand and not sampled, so that the edges can lie between resolution
        // steps. Each change gives the levels of both lines from its time on.
        LineTrace t;
        t.resolution = kResolution;
        double now = 1.0;
        t.changes.push_back({now, 0, kSclBit}); // START
        now += 1.0;
        t.changes.push_back({now, 0, 0});
        // 18 pulses are two bytes of nine clocks. SDA stays low throughout, and all low times are
        // equal, so the median low time is the row's value.
        for (int pulse = 0; pulse < 18; ++pulse) {
            now += row.low;
            t.changes.push_back({now, 0, kSclBit});
            now += kHigh;
            t.changes.push_back({now, 0, 0});
        }
        // SCL has to rise once more before SDA does, because SDA rising while SCL is high is what
        // makes the STOP.
        now += row.low;
        t.changes.push_back({now, 0, kSclBit});
        now += kHigh;
        t.changes.push_back({now, 0, kSclBit | kSdaBit}); // STOP
        t.endTime = now + 1.0;
        const DecodeResult r = decode(t);
        // Compared without tolerance, since a result one step off must fail and the values are
        // exact.
        EXPECT_EQ(r.timing.nominalLow, row.nominalLow);
        EXPECT_EQ(r.timing.sclFrequency, row.sclFrequency);
    }
}

TEST(Timing, ParameterNamesAndLimits) {
    EXPECT_STREQ(timingParameterName(TimingParameter::HighPeriod), "tHIGH");
    EXPECT_STREQ(busModeName(BusMode::FastPlus), "fast-mode plus");
    // The frequency limit is a maximum in hertz; the others are minimum times in seconds.
    EXPECT_DOUBLE_EQ(timingLimit(TimingParameter::SclFrequency, BusMode::Fast), 400e3);
    EXPECT_DOUBLE_EQ(timingLimit(TimingParameter::BusFree, BusMode::Standard), 4.7e-6);
    EXPECT_DOUBLE_EQ(timingLimit(TimingParameter::DataSetup, BusMode::FastPlus), 50e-9);
}

} // namespace
