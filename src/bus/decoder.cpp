#include "bus/bus_decoder.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace Korvel::Bus {

namespace {

// Bus timing limits from NXP UM10204, table 10: standard mode, fast mode,
// fast-mode plus. Seconds, except the clock frequency in hertz.
constexpr double kLimits[kTimingParameterCount][kBusModeCount] = {
    {100e3, 400e3, 1000e3},    // fSCL, maximum
    {4.7e-6, 1.3e-6, 0.5e-6},  // tLOW
    {4.0e-6, 0.6e-6, 0.26e-6}, // tHIGH
    {4.0e-6, 0.6e-6, 0.26e-6}, // tHD;STA
    {4.7e-6, 0.6e-6, 0.26e-6}, // tSU;STA
    {250e-9, 100e-9, 50e-9},   // tSU;DAT
    {0.0, 0.0, 0.0},           // tHD;DAT
    {4.0e-6, 0.6e-6, 0.26e-6}, // tSU;STO
    {4.7e-6, 1.3e-6, 0.5e-6},  // tBUF
};

constexpr const char* kParameterNames[kTimingParameterCount] = {
    "fSCL", "tLOW", "tHIGH", "tHD;STA", "tSU;STA", "tSU;DAT", "tHD;DAT", "tSU;STO", "tBUF"};

constexpr const char* kModeNames[kBusModeCount] = {"standard mode", "fast mode", "fast-mode plus"};

constexpr double kNone = -std::numeric_limits<double>::infinity();

// Keeps a value that misses its limit by exactly the resolution (rounding of sample times
// included) on the side of the doubt.
constexpr double kBelow = 1 - 1e-9;

// Per parameter, the largest of its limits times kBelow: a value plus the resolution that is
// not below it misses no mode's minimum.
constexpr std::array<double, kTimingParameterCount> kStrictestMinimum = [] {
    std::array<double, kTimingParameterCount> strictest{};
    for (std::size_t p = 0; p < kTimingParameterCount; ++p) {
        strictest[p] = kLimits[p][0] * kBelow;
        for (std::size_t mode = 1; mode < kBusModeCount; ++mode) {
            strictest[p] = std::max(strictest[p], kLimits[p][mode] * kBelow);
        }
    }
    return strictest;
}();

// The lowest maximum clock frequency of the modes.
constexpr double kLowestMaximum = std::min({kLimits[0][0], kLimits[0][1], kLimits[0][2]});

// Median of durations without keeping them: a busy capture has millions of clock phases. Counts
// per multiple of the time resolution are exact for sampled input (every duration is a whole
// number of samples) and within one resolution step otherwise.
class DurationMedian {
public:
    explicit DurationMedian(double unit) : unit_(unit), perUnit_(unit > 0 ? 1.0 / unit : 0.0) {}

    [[gnu::always_inline]] inline void add(double d) {
        if (!(unit_ > 0)) {
            exact_.push_back(d);
            return;
        }
        const std::size_t bin = step(d);
        if (bin >= counts_.size()) {
            counts_.resize(std::max(bin + 1, 2 * counts_.size()), 0);
        }
        ++counts_[bin];
        ++total_;
    }

    double value() {
        if (!(unit_ > 0)) {
            if (exact_.empty()) {
                return 0.0;
            }
            const auto mid = exact_.begin() + static_cast<std::ptrdiff_t>(exact_.size() / 2);
            std::nth_element(exact_.begin(), mid, exact_.end());
            return *mid;
        }
        std::size_t seen = 0;
        for (std::size_t bin = 0; bin < counts_.size(); ++bin) {
            seen += counts_[bin];
            if (seen > total_ / 2) {
                return static_cast<double>(bin) * unit_;
            }
        }
        return 0.0;
    }

private:
    static constexpr std::size_t kBins = 1 << 20;

    // nearestStep(d / unit_), mostly without the division: the product with the reciprocal is
    // within 1e-9 of the quotient below 2^20 steps, so it rounds the same way unless it lies
    // near a half step (never for sampled input, whose durations are near whole steps).
    std::size_t step(double d) const {
        const double q = d * perUnit_;
        if (q >= 1.0 && q < static_cast<double>(kBins - 2)) {
            const auto whole = static_cast<std::size_t>(q);
            const double fraction = q - static_cast<double>(whole);
            if (fraction < 0.5 - 1e-6) {
                return whole;
            }
            if (fraction > 0.5 + 1e-6) {
                return whole + 1;
            }
        }
        return nearestStep(d / unit_);
    }

    // std::round(q), at least 0 and at most kBins - 1, without a call into the maths library
    // (std::round is one on processors without SSE4.1): below 2^20 the integer part and the
    // fraction are exact, so the halfway rule is the same.
    static std::size_t nearestStep(double q) {
        if (!(q >= 0.5)) {
            return 0; // also NaN and negative durations
        }
        if (q >= static_cast<double>(kBins)) {
            return kBins - 1;
        }
        const auto whole = static_cast<std::size_t>(q);
        const std::size_t step = whole + (q - static_cast<double>(whole) >= 0.5 ? 1 : 0);
        return std::min(step, kBins - 1);
    }

    double unit_;
    double perUnit_;
    std::size_t total_ = 0;
    std::vector<std::uint32_t> counts_; // per resolution step, up to 2^20 steps
    std::vector<double> exact_;
};

// The segments a violation can belong to are the last few that began: a violation's interval
// starts at the open segment's START at the earliest, or at a clock edge or STOP after the START
// before it.
class RecentStarts {
public:
    void add(double t) {
        starts_[count_ % kKept] = t;
        ++count_;
    }
    // Segments begun at or before `t`.
    std::size_t atOrBefore(double t) const {
        std::size_t n = count_;
        if (n == 0 || !(starts_[(n - 1) % kKept] > t)) {
            return n; // the usual case: inside or after the open segment
        }
        for (std::size_t back = 0; back < kKept && n > 0 && starts_[(n - 1) % kKept] > t; ++back) {
            --n;
        }
        return n;
    }

private:
    static constexpr std::size_t kKept = 4;
    double starts_[kKept] = {};
    std::size_t count_ = 0;
};

std::ptrdiff_t segmentOfViolation(TimingParameter parameter, std::size_t begunAtOrBefore) {
    const auto n = static_cast<std::ptrdiff_t>(begunAtOrBefore);
    return parameter == TimingParameter::BusFree ? n : n - 1;
}

// One found result waiting for its place in time (DecodeOptions::timeOrdered).
struct PendingEvent {
    EventOrder order;
    std::uint64_t found = 0; // ties keep the order found
    Segment segment{};       // header, for segment and byte events
    std::size_t index = 0;
    std::size_t byteIndex = 0;
    DecodedByte byte{};
    BusError error{};
    Violation violation{};

    bool operator>(const PendingEvent& other) const {
        if (order < other.order) {
            return false;
        }
        if (other.order < order) {
            return true;
        }
        return found > other.found;
    }
};

} // namespace

class BusDecoder::State {
public:
    State(std::uint8_t initialLines, double resolution, DecodeSink& sink,
          const DecodeOptions& options)
        : sink_(sink), timing_(options.timing), stretches_(options.timing && options.stretches),
          ordered_(options.timeOrdered), resolution_(resolution), last_(initialLines) {
        summary_.timing.resolution = resolution;
        for (Measurement& m : summary_.timing.measurements) {
            m.min = std::numeric_limits<double>::infinity();
            m.max = -std::numeric_limits<double>::infinity();
        }
    }

    [[gnu::always_inline]] inline void feed(double t, std::uint8_t lines) {
        step(t, last_, lines);
        last_ = lines;
        now_ = t;
        if (!pending_.empty()) {
            release(horizon());
        }
    }

    void feedSamples(const std::uint64_t* samples, const std::uint8_t* lines, std::size_t count,
                     double sampleRate) {
        if (ordered_) {
            for (std::size_t k = 0; k < count; ++k) {
                feed(static_cast<double>(samples[k]) / sampleRate, lines[k]);
            }
            return;
        }
        // Nothing is held back for time order, so only the last change moves the horizon.
        if (count == 0) {
            return;
        }
        std::uint8_t before = last_;
        double t = now_;
        for (std::size_t k = 0; k < count; ++k) {
            t = static_cast<double>(samples[k]) / sampleRate;
            step(t, before, lines[k]);
            before = lines[k];
        }
        last_ = before;
        now_ = t;
    }

    const DecodeSummary& finish(double endTime) {
        endTime_ = endTime;
        finish();
        release(std::numeric_limits<double>::infinity());
        // Whatever is left (NaN times) goes in the order found.
        while (!pending_.empty()) {
            deliverTop();
        }
        return summary_;
    }

    const DecodeSummary& summary() const { return summary_; }

    // The earliest time anything found from here on can carry: the byte being clocked in, a
    // capture-began error not yet reported, and the intervals still open for timing.
    double horizon() const {
        double h = now_;
        const auto lower = [&h](double t) {
            if (t != kNone && t < h) {
                h = t;
            }
        };
        if (!reportedStray_) {
            lower(firstStrayTime_);
        }
        if (inTransaction_) {
            if (bitCount_ > 0) {
                lower(byteTime_);
            }
            if (timing_) {
                lower(lastRise_);
                lower(lastFall_);
                if (startPending_) {
                    lower(lastStart_);
                }
            }
        } else if (timing_) {
            lower(lastStop_);
            // A STOP right after the next START (no clock pulse between) measures its setup
            // from the last rising edge, however long ago.
            lower(lastRise_);
        }
        return h;
    }

private:
    // Inlined into feed(): it runs once per line change.
    [[gnu::always_inline]] inline void step(double t, std::uint8_t before, std::uint8_t after) {
        const bool sclBefore = before & kSclBit;
        const bool scl = after & kSclBit;
        const bool sdaBefore = before & kSdaBit;
        const bool sda = after & kSdaBit;
        const bool sdaChanged = sdaBefore != sda;
        // A change of SDA while SCL rises is data (sampled at the new level); one in the same
        // sample as SCL falls is a data change too. Only SDA moving under a steady high SCL is
        // a START or STOP.
        if (timing_ && sdaChanged && !(sclBefore && scl)) {
            dataChange(t, sclBefore && !scl);
        }
        if (!sclBefore && scl) {
            sclRise(t, sda);
        } else if (sclBefore && !scl) {
            if (timing_) {
                sclFall(t, sdaChanged);
            }
        } else if (scl && sdaChanged) {
            if (!sda) {
                start(t);
            } else {
                stop(t);
            }
        }
    }

    void dataChange(double t, bool sclFallsNow) {
        if (inTransaction_ && lastFall_ != kNone && !sdaMovedThisLow_) {
            // Hold is counted from the falling edge; both in one sample is a hold of zero.
            const double fall = sclFallsNow ? t : lastFall_;
            measure(TimingParameter::DataHold, fall, t - fall);
        }
        sdaMovedThisLow_ = true;
        lastSdaChange_ = t;
    }

    void sclRise(double t, bool bit) {
        if (!inTransaction_) {
            if (!seenStart_) {
                ++pulsesBeforeStart_;
                if (firstStrayTime_ == kNone) {
                    firstStrayTime_ = t;
                }
            }
            lastRise_ = t;
            highHadCondition_ = false;
            return;
        }
        if (timing_) {
            if (lastFall_ != kNone) {
                const double low = t - lastFall_;
                measure(TimingParameter::LowPeriod, lastFall_, low);
                attributeLow(low);
                if (sdaMovedThisLow_ && lastSdaChange_ >= lastFall_) {
                    measure(TimingParameter::DataSetup, lastSdaChange_, t - lastSdaChange_);
                }
            }
            if (bitCount_ > 0 && lastRise_ != kNone) {
                const double period = t - lastRise_;
                if (period > 0) {
                    periods_.add(period);
                    measureFrequency(lastRise_, period);
                }
            }
        }
        if (bitCount_ == 0) {
            byteTime_ = t;
            byteLongestLow_ = 0.0;
        }
        if (bitCount_ < 8) {
            shift_ =
                static_cast<std::uint8_t>((static_cast<unsigned>(shift_) << 1U) | (bit ? 1U : 0U));
            ++bitCount_;
        } else {
            const DecodedByte byte{byteTime_, t, shift_, !bit, 0.0};
            noteAddress(byte.value);
            if (stretches_) {
                byteLows_.push_back(
                    ByteLow{byte.time, segmentCount_ - 1, byteCount_, byteLongestLow_});
            }
            afterAckOpen_ = true;
            bitCount_ = 0;
            shift_ = 0;
            deliverByte(byte);
        }
        lastRise_ = t;
        highHadCondition_ = false;
    }

    // Stretching is judged per byte: the low phases before its bits 2 to 9 and the one after
    // its acknowledge clock, where slaves usually hold SCL while they fetch the next byte.
    void attributeLow(double low) {
        if (bitCount_ == 0) {
            if (afterAckOpen_ && !byteLows_.empty()) {
                byteLows_.back().longestLow = std::max(byteLows_.back().longestLow, low);
                afterAckOpen_ = false;
            }
            return;
        }
        inByteLows_.add(low);
        byteLongestLow_ = std::max(byteLongestLow_, low);
    }

    void sclFall(double t, bool sdaMovedNow) {
        if (inTransaction_) {
            if (lastRise_ != kNone && !highHadCondition_) {
                measure(TimingParameter::HighPeriod, lastRise_, t - lastRise_);
            }
            if (startPending_) {
                measure(TimingParameter::StartHold, lastStart_, t - lastStart_);
                startPending_ = false;
            }
        }
        lastFall_ = t;
        sdaMovedThisLow_ = sdaMovedNow;
    }

    void start(double t) {
        ++summary_.startCount;
        highHadCondition_ = true;
        if (inTransaction_) {
            dropPartialByte(t, BusErrorKind::StartInsideByte);
            if (timing_ && lastRise_ != kNone) {
                measure(TimingParameter::StartSetup, lastRise_, t - lastRise_);
            }
            closeSegment(t, SegmentEnd::RepeatedStart);
        } else {
            if (!seenStart_ && pulsesBeforeStart_ > 0) {
                strayBeforeStart();
            }
            if (timing_ && lastStop_ != kNone) {
                measure(TimingParameter::BusFree, lastStop_, t - lastStop_);
            }
        }
        const bool repeated = inTransaction_;
        seenStart_ = true;
        inTransaction_ = true;
        previous_ = current_;
        current_ = Segment{};
        current_.startTime = t;
        current_.endTime = t;
        current_.repeatedStart = repeated;
        current_.end = SegmentEnd::CaptureEnd;
        byteCount_ = 0;
        ++segmentCount_;
        starts_.add(t);
        bitCount_ = 0;
        shift_ = 0;
        afterAckOpen_ = false;
        lastStart_ = t;
        startPending_ = true;
        // The low phase before this START belongs to no clock of the new segment.
        lastFall_ = kNone;
        deliverSegmentStart();
    }

    void stop(double t) {
        ++summary_.stopCount;
        highHadCondition_ = true;
        lastStop_ = t;
        if (!inTransaction_) {
            // A STOP before any START closes a transaction that began before the capture.
            if (!seenStart_) {
                if (firstStrayTime_ == kNone) {
                    firstStrayTime_ = t;
                }
                strayBeforeStart();
            }
            return;
        }
        dropPartialByte(t, BusErrorKind::StopInsideByte);
        if (timing_ && lastRise_ != kNone) {
            measure(TimingParameter::StopSetup, lastRise_, t - lastRise_);
        }
        closeSegment(t, SegmentEnd::Stop);
        inTransaction_ = false;
        startPending_ = false;
    }

    void strayBeforeStart() {
        if (reportedStray_) {
            return;
        }
        reportedStray_ = true;
        deliverError(
            BusError{firstStrayTime_, BusErrorKind::CaptureBeganInsideTransaction,
                     static_cast<std::uint8_t>(std::min<std::size_t>(pulsesBeforeStart_, 255))},
            -1);
    }

    // A START or STOP belongs in the high phase of a clock pulse of its own, which the decoder
    // has counted as the first bit of a byte; only the pulses before that one are bits lost.
    void dropPartialByte(double t, BusErrorKind kind) {
        if (bitCount_ <= 1) {
            return;
        }
        const auto lost = static_cast<std::uint8_t>(bitCount_ - 1);
        current_.trailingBits = lost;
        deliverError(BusError{t, kind, lost}, openSegment());
    }

    void closeSegment(double t, SegmentEnd end) {
        current_.endTime = t;
        current_.end = end;
        deliverSegmentEnd();
    }

    void noteAddress(std::uint8_t value) {
        Segment& seg = current_;
        const std::size_t bytes = byteCount_ + 1; // with this one
        if (bytes == 1) {
            seg.hasAddress = true;
            seg.addressBytes = 1;
            seg.read = value & 1U;
            if ((value & 0xF8U) == 0xF0U) {
                // 10-bit address: 11110 A9 A8 R/W, then A7..A0 in the next byte of a write. A
                // read names the device addressed by the write before the repeated START.
                seg.tenBit = true;
                const auto high = static_cast<std::uint16_t>(((value >> 1) & 3U) << 8);
                seg.address = high;
                if (seg.read && seg.repeatedStart && segmentCount_ >= 2) {
                    const Segment& before = previous_;
                    if (before.tenBit && !before.read && before.addressBytes == 2 &&
                        (before.address & 0x300U) == high) {
                        seg.address = before.address;
                    }
                }
            } else {
                seg.address = value >> 1;
            }
        } else if (bytes == 2 && seg.tenBit && !seg.read) {
            seg.address = static_cast<std::uint16_t>(seg.address | value);
            seg.addressBytes = 2;
        }
    }

    void measure(TimingParameter p, double at, double value) {
        Measurement& m = summary_.timing.measurements[static_cast<std::size_t>(p)];
        ++m.count;
        m.mean += value; // a running sum until finish()
        m.max = std::max(m.max, value);
        if (value < m.min) {
            m.min = value;
            m.worstTime = at;
        }
        const double margin = value + resolution_;
        // Most values meet even the strictest limit: one comparison settles them.
        if (!(margin < kStrictestMinimum[static_cast<std::size_t>(p)])) {
            return;
        }
        std::uint8_t modes = 0;
        for (std::size_t mode = 0; mode < kBusModeCount; ++mode) {
            if (margin < kLimits[static_cast<std::size_t>(p)][mode] * kBelow) {
                modes = static_cast<std::uint8_t>(modes | (1U << mode));
            }
        }
        if (modes != 0) {
            deliverViolation(Violation{at, value, p, modes});
        }
    }

    void measureFrequency(double at, double period) {
        Measurement& m =
            summary_.timing.measurements[static_cast<std::size_t>(TimingParameter::SclFrequency)];
        const double f = 1.0 / period;
        ++m.count;
        m.mean += f;
        m.min = std::min(m.min, f);
        if (f > m.max) {
            m.max = f;
            m.worstTime = at;
        }
        // Flagged only when even the longest period the samples allow is too short. That
        // frequency is at most f, so a low enough f needs no second division.
        if (resolution_ >= 0 && !(f * kBelow > kLowestMaximum)) {
            return;
        }
        const double slowest = 1.0 / (period + resolution_);
        std::uint8_t modes = 0;
        for (std::size_t mode = 0; mode < kBusModeCount; ++mode) {
            if (slowest * kBelow > kLimits[0][mode]) {
                modes = static_cast<std::uint8_t>(modes | (1U << mode));
            }
        }
        if (modes != 0) {
            deliverViolation(Violation{at, f, TimingParameter::SclFrequency, modes});
        }
    }

    void finish() {
        if (!seenStart_ && pulsesBeforeStart_ > 0) {
            strayBeforeStart();
        }
        if (inTransaction_) {
            current_.endTime = endTime_;
            current_.trailingBits = bitCount_;
            deliverError(BusError{endTime_, BusErrorKind::CaptureEndedInsideTransaction, bitCount_},
                         openSegment());
            deliverSegmentEnd();
        }
        TimingReport& timing = summary_.timing;
        for (Measurement& m : timing.measurements) {
            if (m.count == 0) {
                m = Measurement{};
            } else {
                m.mean /= static_cast<double>(m.count);
            }
        }
        if (timing_) {
            const double period = periods_.value();
            timing.sclFrequency = period > 0 ? 1.0 / period : 0.0;
            timing.nominalLow = inByteLows_.value();
        }
        // Sampling jitter alone moves a low phase by one sample; more than that is stretching.
        const double threshold = 1.5 * resolution_;
        for (const ByteLow& b : byteLows_) {
            const double excess = b.longestLow - timing.nominalLow;
            if (timing.nominalLow > 0 && excess > threshold) {
                sink_.byteStretched(ByteStretch{b.time, excess, b.segment, b.byte});
            }
        }
        for (std::size_t mode = 0; mode < kBusModeCount; ++mode) {
            timing.compliant[mode] = timing.violationsPerMode[mode] == 0;
        }
    }

    std::ptrdiff_t openSegment() const { return static_cast<std::ptrdiff_t>(segmentCount_) - 1; }

    void deliverSegmentStart() {
        ++summary_.segmentCount;
        const std::size_t index = segmentCount_ - 1;
        if (!ordered_) {
            sink_.segmentStarted(current_, index);
            return;
        }
        PendingEvent e;
        e.order = {current_.startTime, openSegment(), EventKind::SegmentStart};
        e.segment = current_;
        e.index = index;
        enqueue(std::move(e));
    }

    void deliverByte(const DecodedByte& byte) {
        ++summary_.byteCount;
        const std::size_t index = segmentCount_ - 1;
        const std::size_t byteIndex = byteCount_++;
        if (!ordered_) {
            sink_.byteDecoded(current_, index, byteIndex, byte);
            return;
        }
        PendingEvent e;
        e.order = {byte.time, openSegment(), EventKind::Byte};
        e.segment = current_;
        e.index = index;
        e.byteIndex = byteIndex;
        e.byte = byte;
        enqueue(std::move(e));
    }

    void deliverSegmentEnd() {
        const std::size_t index = segmentCount_ - 1;
        if (!ordered_) {
            sink_.segmentEnded(current_, index, byteCount_);
            return;
        }
        PendingEvent e;
        e.order = {current_.endTime, openSegment(), EventKind::SegmentEnd};
        e.segment = current_;
        e.index = index;
        e.byteIndex = byteCount_;
        enqueue(std::move(e));
    }

    void deliverError(const BusError& error, std::ptrdiff_t segment) {
        ++summary_.errorCount;
        if (!ordered_) {
            sink_.busError(error, segment);
            return;
        }
        PendingEvent e;
        e.order = {error.time, segment, EventKind::BusError};
        e.error = error;
        enqueue(std::move(e));
    }

    void deliverViolation(const Violation& v) {
        ++summary_.violationCount;
        for (std::size_t mode = 0; mode < kBusModeCount; ++mode) {
            summary_.timing.violationsPerMode[mode] += (v.modes >> mode) & 1U;
        }
        const std::ptrdiff_t segment = segmentOfViolation(v.parameter, starts_.atOrBefore(v.time));
        if (!ordered_) {
            sink_.violation(v, segment);
            return;
        }
        PendingEvent e;
        e.order = {v.time, segment, EventKind::Violation};
        e.violation = v;
        enqueue(std::move(e));
    }

    void enqueue(PendingEvent&& e) {
        e.found = found_++;
        pending_.push_back(std::move(e));
        std::push_heap(pending_.begin(), pending_.end(), std::greater<>{});
        // Memory stays bounded whatever the capture: only SCL held high through tens of
        // thousands of STARTs and STOPs holds this much back, and then the earliest goes.
        if (pending_.size() > kMaxPending) {
            deliverTop();
        }
    }

    // Hands over, in time order, what lies before `horizon`.
    void release(double horizon) {
        while (!pending_.empty() && pending_.front().order.time < horizon) {
            deliverTop();
        }
    }

    void deliverTop() {
        std::pop_heap(pending_.begin(), pending_.end(), std::greater<>{});
        const PendingEvent e = std::move(pending_.back());
        pending_.pop_back();
        switch (e.order.kind) {
        case EventKind::SegmentStart:
            sink_.segmentStarted(e.segment, e.index);
            break;
        case EventKind::Byte:
            sink_.byteDecoded(e.segment, e.index, e.byteIndex, e.byte);
            break;
        case EventKind::Violation:
            sink_.violation(e.violation, e.order.segment);
            break;
        case EventKind::BusError:
            sink_.busError(e.error, e.order.segment);
            break;
        case EventKind::SegmentEnd:
            sink_.segmentEnded(e.segment, e.index, e.byteIndex);
            break;
        }
    }

    struct ByteLow {
        double time;
        std::size_t segment;
        std::size_t byte;
        double longestLow;
    };

    DecodeSink& sink_;
    bool timing_;
    bool stretches_;
    bool ordered_;
    double resolution_;
    double endTime_ = 0.0;
    double now_ = -std::numeric_limits<double>::infinity();
    std::uint8_t last_;
    DecodeSummary summary_;
    Segment current_{};  // the open (or last) segment's header; its bytes went to the sink
    Segment previous_{}; // the one before it, for the address of a 10-bit read
    std::size_t segmentCount_ = 0;
    std::size_t byteCount_ = 0; // of the current segment
    RecentStarts starts_;
    bool inTransaction_ = false;
    bool seenStart_ = false;
    bool reportedStray_ = false;
    bool startPending_ = false;
    bool highHadCondition_ = false;
    bool sdaMovedThisLow_ = false;
    bool afterAckOpen_ = false;
    std::uint8_t bitCount_ = 0;
    std::uint8_t shift_ = 0;
    std::size_t pulsesBeforeStart_ = 0;
    double firstStrayTime_ = kNone;
    double lastRise_ = kNone;
    double lastFall_ = kNone;
    double lastStart_ = kNone;
    double lastStop_ = kNone;
    double lastSdaChange_ = kNone;
    double byteTime_ = 0.0;
    double byteLongestLow_ = 0.0;
    DurationMedian periods_{resolution_};
    DurationMedian inByteLows_{resolution_};
    std::vector<ByteLow> byteLows_; // one per decoded byte, with stretch figures only
    static constexpr std::size_t kMaxPending = 1 << 16;
    std::vector<PendingEvent> pending_; // a min-heap by time, with time-ordered delivery only
    std::uint64_t found_ = 0;
};

// A decoder without a sink of its own collects everything into a held result.
struct BusDecoder::Held {
    ResultCollector sink;
};

BusDecoder::BusDecoder(std::uint8_t initialLines, double resolution)
    : held_(std::make_unique<Held>()),
      state_(std::make_unique<State>(initialLines, resolution, held_->sink, DecodeOptions{})) {}

BusDecoder::BusDecoder(std::uint8_t initialLines, double resolution, DecodeSink& sink,
                       const DecodeOptions& options)
    : state_(std::make_unique<State>(initialLines, resolution, sink, options)) {}

BusDecoder::~BusDecoder() = default;

void BusDecoder::feed(double time, std::uint8_t lines) {
    state_->feed(time, lines);
}

void BusDecoder::feedSamples(const std::uint64_t* samples, const std::uint8_t* lines,
                             std::size_t count, double sampleRate) {
    state_->feedSamples(samples, lines, count, sampleRate);
}

DecodeResult BusDecoder::finish(double endTime) {
    const DecodeSummary& summary = state_->finish(endTime);
    if (!held_) {
        return {};
    }
    return held_->sink.finish(summary);
}

const DecodeSummary& BusDecoder::summary() const {
    return state_->summary();
}

double BusDecoder::horizon() const {
    return state_->horizon();
}

void ResultCollector::segmentStarted(const Segment& segment, std::size_t) {
    result_.segments.push_back(segment);
}

void ResultCollector::byteDecoded(const Segment&, std::size_t index, std::size_t,
                                  const DecodedByte& byte) {
    result_.segments[index].bytes.push_back(byte);
}

void ResultCollector::segmentEnded(const Segment& segment, std::size_t index, std::size_t) {
    Segment& held = result_.segments[index];
    std::vector<DecodedByte> bytes = std::move(held.bytes);
    held = segment;
    held.bytes = std::move(bytes);
}

void ResultCollector::busError(const BusError& error, std::ptrdiff_t) {
    result_.errors.push_back(error);
}

void ResultCollector::violation(const Violation& violation, std::ptrdiff_t) {
    result_.timing.violations.push_back(violation);
}

void ResultCollector::byteStretched(const ByteStretch& stretch) {
    result_.segments[stretch.segment].bytes[stretch.byte].stretch = stretch.duration;
    result_.timing.stretches.push_back(stretch);
}

DecodeResult ResultCollector::finish(const DecodeSummary& summary) {
    std::vector<Violation> violations = std::move(result_.timing.violations);
    std::vector<ByteStretch> stretches = std::move(result_.timing.stretches);
    result_.timing = summary.timing;
    result_.timing.violations = std::move(violations);
    result_.timing.stretches = std::move(stretches);
    result_.startCount = summary.startCount;
    result_.stopCount = summary.stopCount;
    return std::move(result_);
}

Verdict verdict(const TimingReport& timing, TimingParameter parameter, BusMode mode) {
    const Measurement& m = timing.measurements[static_cast<std::size_t>(parameter)];
    if (m.count == 0) {
        return Verdict::NotMeasured;
    }
    const double limit = timingLimit(parameter, mode);
    const double r = timing.resolution;
    if (parameter == TimingParameter::SclFrequency) {
        // The highest frequency came from the shortest period, known to within r.
        const double period = 1.0 / m.max;
        if (1.0 / (period + r) * kBelow > limit) {
            return Verdict::Misses; // as the violations are found
        }
        const double fastestPeriod = period - r * kBelow;
        return fastestPeriod > 0 && 1.0 / fastestPeriod <= limit / kBelow ? Verdict::Meets
                                                                          : Verdict::CannotTell;
    }
    if (m.min + r < limit * kBelow) {
        return Verdict::Misses;
    }
    // A value one sample above the limit, as sample times give it, still meets it.
    return m.min - r * kBelow >= limit * kBelow ? Verdict::Meets : Verdict::CannotTell;
}

Verdict verdict(const TimingReport& timing, BusMode mode) {
    // A miss is what the violations say; only a compliant capture can still be in doubt.
    if (!timing.compliant[static_cast<std::size_t>(mode)]) {
        return Verdict::Misses;
    }
    bool measured = false;
    bool doubt = false;
    for (std::size_t p = 0; p < kTimingParameterCount; ++p) {
        const Verdict v = verdict(timing, static_cast<TimingParameter>(p), mode);
        measured |= v != Verdict::NotMeasured;
        doubt |= v == Verdict::CannotTell || v == Verdict::Misses;
    }
    if (doubt) {
        return Verdict::CannotTell;
    }
    return measured ? Verdict::Meets : Verdict::NotMeasured;
}

double timingLimit(TimingParameter parameter, BusMode mode) {
    return kLimits[static_cast<std::size_t>(parameter)][static_cast<std::size_t>(mode)];
}

double Violation::limit(BusMode mode) const {
    return timingLimit(parameter, mode);
}

const char* timingParameterName(TimingParameter parameter) {
    return kParameterNames[static_cast<std::size_t>(parameter)];
}

const char* busModeName(BusMode mode) {
    return kModeNames[static_cast<std::size_t>(mode)];
}

DecodeResult decode(const LineTrace& trace) {
    BusDecoder decoder(trace.initial, trace.resolution);
    for (const LineChange& c : trace.changes) {
        decoder.feed(c.time, c.lines);
    }
    return decoder.finish(trace.endTime);
}

DecodeSummary decode(const LineTrace& trace, DecodeSink& sink, const DecodeOptions& options) {
    BusDecoder decoder(trace.initial, trace.resolution, sink, options);
    for (const LineChange& c : trace.changes) {
        decoder.feed(c.time, c.lines);
    }
    decoder.finish(trace.endTime);
    return decoder.summary();
}

std::ptrdiff_t violationSegment(const Violation& violation, std::span<const double> segmentStarts) {
    const auto begun = static_cast<std::size_t>(
        std::upper_bound(segmentStarts.begin(), segmentStarts.end(), violation.time) -
        segmentStarts.begin());
    return segmentOfViolation(violation.parameter, begun);
}

void replay(const DecodeResult& result, DecodeSink& sink) {
    struct Item {
        EventOrder order;
        std::size_t index; // into the list of its kind
        std::size_t byteIndex;
    };
    std::vector<Item> items;
    std::vector<double> starts;
    starts.reserve(result.segments.size());
    for (std::size_t s = 0; s < result.segments.size(); ++s) {
        const Segment& seg = result.segments[s];
        const auto k = static_cast<std::ptrdiff_t>(s);
        starts.push_back(seg.startTime);
        items.push_back({{seg.startTime, k, EventKind::SegmentStart}, s, 0});
        for (std::size_t b = 0; b < seg.bytes.size(); ++b) {
            items.push_back({{seg.bytes[b].time, k, EventKind::Byte}, s, b});
        }
        items.push_back({{seg.endTime, k, EventKind::SegmentEnd}, s, 0});
    }
    // Errors name their segment by kind and time: one that ends a segment ends the last one
    // begun at or before it.
    for (std::size_t e = 0; e < result.errors.size(); ++e) {
        const BusError& error = result.errors[e];
        std::ptrdiff_t segment = -1;
        if (error.kind != BusErrorKind::CaptureBeganInsideTransaction) {
            segment =
                static_cast<std::ptrdiff_t>(
                    std::upper_bound(starts.begin(), starts.end(), error.time) - starts.begin()) -
                1;
            // A START inside a byte ends the segment before the one it opens.
            if (error.kind == BusErrorKind::StartInsideByte) {
                --segment;
            }
        }
        items.push_back({{error.time, segment, EventKind::BusError}, e, 0});
    }
    for (std::size_t v = 0; v < result.timing.violations.size(); ++v) {
        const Violation& violation = result.timing.violations[v];
        items.push_back(
            {{violation.time, violationSegment(violation, starts), EventKind::Violation}, v, 0});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.order < b.order; });
    Segment header{};
    for (const Item& item : items) {
        switch (item.order.kind) {
        case EventKind::SegmentStart:
        case EventKind::Byte:
        case EventKind::SegmentEnd: {
            const Segment& seg = result.segments[item.index];
            header = seg;
            header.bytes.clear();
            if (item.order.kind == EventKind::SegmentStart) {
                sink.segmentStarted(header, item.index);
            } else if (item.order.kind == EventKind::Byte) {
                sink.byteDecoded(header, item.index, item.byteIndex, seg.bytes[item.byteIndex]);
            } else {
                sink.segmentEnded(header, item.index, seg.bytes.size());
            }
            break;
        }
        case EventKind::BusError:
            sink.busError(result.errors[item.index], item.order.segment);
            break;
        case EventKind::Violation:
            sink.violation(result.timing.violations[item.index], item.order.segment);
            break;
        }
    }
}

std::string packetText(const DecodeResult& result) {
    // A STOP right after a START, before any address byte, is the usual decoders' blind spot:
    // they wait for the address and carry the packet on. The text follows them so that it
    // compares with their output; the segments still record that STOP. Bytes after the last
    // STOP belong to a transaction the capture cut off; they are in the segments but not in
    // the text, which holds finished packets only.
    const auto closes = [](const Segment& seg) {
        return seg.end == SegmentEnd::Stop && !seg.bytes.empty();
    };
    // The length first, so that the text is written once into its exact size: "hh a" per
    // byte, a space between the bytes of a packet, a comma between packets.
    std::size_t packets = 0, bytes = 0, open = 0;
    for (const Segment& seg : result.segments) {
        open += seg.bytes.size();
        if (closes(seg)) {
            ++packets;
            bytes += open;
            open = 0;
        }
    }
    std::string text(packets == 0 ? 0 : 5 * bytes - 1, '\0');
    static constexpr char kHex[] = "0123456789abcdef";
    char* out = text.data();
    std::size_t packetStart = 0;
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
        if (!closes(result.segments[i])) {
            continue;
        }
        // Segments packetStart to i form one packet.
        if (packetStart != 0) {
            *out++ = ',';
        }
        bool firstByte = true;
        for (std::size_t k = packetStart; k <= i; ++k) {
            for (const DecodedByte& b : result.segments[k].bytes) {
                if (!firstByte) {
                    *out++ = ' ';
                }
                firstByte = false;
                out[0] = kHex[b.value >> 4];
                out[1] = kHex[b.value & 15];
                out[2] = ' ';
                out[3] = b.ack ? '0' : '1';
                out += 4;
            }
        }
        packetStart = i + 1;
    }
    return text;
}

} // namespace Korvel::Bus
