#include "bus/bus_decoder.h"

#include <algorithm>
#include <cmath>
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

// Median of durations without keeping them: a busy capture has millions of clock phases. Counts
// per multiple of the time resolution are exact for sampled input (every duration is a whole
// number of samples) and within one resolution step otherwise.
class DurationMedian {
public:
    explicit DurationMedian(double unit) : unit_(unit) {}

    void add(double d) {
        if (!(unit_ > 0)) {
            exact_.push_back(d);
            return;
        }
        const double steps = std::max(0.0, std::round(d / unit_));
        const std::size_t bin =
            steps >= static_cast<double>(kBins - 1) ? kBins - 1 : static_cast<std::size_t>(steps);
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
    double unit_;
    std::size_t total_ = 0;
    std::vector<std::uint32_t> counts_; // per resolution step, up to 2^20 steps
    std::vector<double> exact_;
};

} // namespace

class BusDecoder::State {
public:
    State(std::uint8_t initialLines, double resolution)
        : resolution_(resolution), last_(initialLines) {
        result_.timing.resolution = resolution;
        for (Measurement& m : result_.timing.measurements) {
            m.min = std::numeric_limits<double>::infinity();
            m.max = -std::numeric_limits<double>::infinity();
        }
    }

    void feed(double t, std::uint8_t lines) {
        step(t, last_, lines);
        last_ = lines;
    }

    DecodeResult finish(double endTime) {
        endTime_ = endTime;
        finish();
        return std::move(result_);
    }

private:
    void step(double t, std::uint8_t before, std::uint8_t after) {
        const bool sclBefore = before & kSclBit;
        const bool scl = after & kSclBit;
        const bool sdaBefore = before & kSdaBit;
        const bool sda = after & kSdaBit;
        const bool sdaChanged = sdaBefore != sda;
        // A change of SDA while SCL rises is data (sampled at the new level); one in the same
        // sample as SCL falls is a data change too. Only SDA moving under a steady high SCL is
        // a START or STOP.
        if (sdaChanged && !(sclBefore && scl)) {
            dataChange(t, sclBefore && !scl);
        }
        if (!sclBefore && scl) {
            sclRise(t, sda);
        } else if (sclBefore && !scl) {
            sclFall(t, sdaChanged);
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
        if (lastFall_ != kNone) {
            const double low = t - lastFall_;
            measure(TimingParameter::LowPeriod, lastFall_, low);
            attributeLow(low);
            if (sdaMovedThisLow_ && lastSdaChange_ >= lastFall_) {
                measure(TimingParameter::DataSetup, lastSdaChange_, t - lastSdaChange_);
            }
        }
        Segment& seg = result_.segments.back();
        if (bitCount_ > 0 && lastRise_ != kNone) {
            const double period = t - lastRise_;
            if (period > 0) {
                periods_.add(period);
                measureFrequency(lastRise_, period);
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
            DecodedByte byte{byteTime_, t, shift_, !bit, 0.0};
            seg.bytes.push_back(byte);
            longestLow_.push_back(byteLongestLow_);
            afterAckOpen_ = true;
            noteAddress(seg);
            bitCount_ = 0;
            shift_ = 0;
        }
        lastRise_ = t;
        highHadCondition_ = false;
    }

    // Stretching is judged per byte: the low phases before its bits 2 to 9 and the one after
    // its acknowledge clock, where slaves usually hold SCL while they fetch the next byte.
    void attributeLow(double low) {
        if (bitCount_ == 0) {
            if (afterAckOpen_ && !longestLow_.empty()) {
                longestLow_.back() = std::max(longestLow_.back(), low);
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
        ++result_.startCount;
        highHadCondition_ = true;
        if (inTransaction_) {
            dropPartialByte(t, BusErrorKind::StartInsideByte);
            if (lastRise_ != kNone) {
                measure(TimingParameter::StartSetup, lastRise_, t - lastRise_);
            }
            closeSegment(t, SegmentEnd::RepeatedStart);
        } else {
            if (!seenStart_ && pulsesBeforeStart_ > 0) {
                strayBeforeStart();
            }
            if (lastStop_ != kNone) {
                measure(TimingParameter::BusFree, lastStop_, t - lastStop_);
            }
        }
        const bool repeated = inTransaction_;
        seenStart_ = true;
        inTransaction_ = true;
        Segment seg{};
        seg.startTime = t;
        seg.endTime = t;
        seg.repeatedStart = repeated;
        seg.end = SegmentEnd::CaptureEnd;
        result_.segments.push_back(std::move(seg));
        bitCount_ = 0;
        shift_ = 0;
        afterAckOpen_ = false;
        lastStart_ = t;
        startPending_ = true;
        // The low phase before this START belongs to no clock of the new segment.
        lastFall_ = kNone;
    }

    void stop(double t) {
        ++result_.stopCount;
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
        if (lastRise_ != kNone) {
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
        result_.errors.push_back(
            BusError{firstStrayTime_, BusErrorKind::CaptureBeganInsideTransaction,
                     static_cast<std::uint8_t>(std::min<std::size_t>(pulsesBeforeStart_, 255))});
    }

    // A START or STOP belongs in the high phase of a clock pulse of its own, which the decoder
    // has counted as the first bit of a byte; only the pulses before that one are bits lost.
    void dropPartialByte(double t, BusErrorKind kind) {
        if (bitCount_ <= 1) {
            return;
        }
        const auto lost = static_cast<std::uint8_t>(bitCount_ - 1);
        result_.errors.push_back(BusError{t, kind, lost});
        result_.segments.back().trailingBits = lost;
    }

    void closeSegment(double t, SegmentEnd end) {
        Segment& seg = result_.segments.back();
        seg.endTime = t;
        seg.end = end;
    }

    void noteAddress(Segment& seg) {
        const std::uint8_t value = seg.bytes.back().value;
        if (seg.bytes.size() == 1) {
            seg.hasAddress = true;
            seg.addressBytes = 1;
            seg.read = value & 1U;
            if ((value & 0xF8U) == 0xF0U) {
                // 10-bit address: 11110 A9 A8 R/W, then A7..A0 in the next byte of a write. A
                // read names the device addressed by the write before the repeated START.
                seg.tenBit = true;
                const auto high = static_cast<std::uint16_t>(((value >> 1) & 3U) << 8);
                seg.address = high;
                if (seg.read && seg.repeatedStart && result_.segments.size() >= 2) {
                    const Segment& before = result_.segments[result_.segments.size() - 2];
                    if (before.tenBit && !before.read && before.addressBytes == 2 &&
                        (before.address & 0x300U) == high) {
                        seg.address = before.address;
                    }
                }
            } else {
                seg.address = value >> 1;
            }
        } else if (seg.bytes.size() == 2 && seg.tenBit && !seg.read) {
            seg.address = static_cast<std::uint16_t>(seg.address | value);
            seg.addressBytes = 2;
        }
    }

    void measure(TimingParameter p, double at, double value) {
        Measurement& m = result_.timing.measurements[static_cast<std::size_t>(p)];
        ++m.count;
        m.mean += value; // a running sum until finish()
        m.max = std::max(m.max, value);
        if (value < m.min) {
            m.min = value;
            m.worstTime = at;
        }
        std::uint8_t modes = 0;
        for (std::size_t mode = 0; mode < kBusModeCount; ++mode) {
            if (value + resolution_ < kLimits[static_cast<std::size_t>(p)][mode] * kBelow) {
                modes = static_cast<std::uint8_t>(modes | (1U << mode));
            }
        }
        if (modes != 0) {
            result_.timing.violations.push_back(Violation{at, value, p, modes});
        }
    }

    void measureFrequency(double at, double period) {
        Measurement& m =
            result_.timing.measurements[static_cast<std::size_t>(TimingParameter::SclFrequency)];
        const double f = 1.0 / period;
        ++m.count;
        m.mean += f;
        m.min = std::min(m.min, f);
        if (f > m.max) {
            m.max = f;
            m.worstTime = at;
        }
        // Flagged only when even the longest period the samples allow is too short.
        const double slowest = 1.0 / (period + resolution_);
        std::uint8_t modes = 0;
        for (std::size_t mode = 0; mode < kBusModeCount; ++mode) {
            if (slowest * kBelow > kLimits[0][mode]) {
                modes = static_cast<std::uint8_t>(modes | (1U << mode));
            }
        }
        if (modes != 0) {
            result_.timing.violations.push_back(
                Violation{at, f, TimingParameter::SclFrequency, modes});
        }
    }

    void finish() {
        if (!seenStart_ && pulsesBeforeStart_ > 0) {
            strayBeforeStart();
        }
        if (inTransaction_) {
            Segment& seg = result_.segments.back();
            seg.endTime = endTime_;
            seg.trailingBits = bitCount_;
            result_.errors.push_back(
                BusError{endTime_, BusErrorKind::CaptureEndedInsideTransaction, bitCount_});
        }
        TimingReport& timing = result_.timing;
        for (Measurement& m : timing.measurements) {
            if (m.count == 0) {
                m = Measurement{};
            } else {
                m.mean /= static_cast<double>(m.count);
            }
        }
        const double period = periods_.value();
        timing.sclFrequency = period > 0 ? 1.0 / period : 0.0;
        timing.nominalLow = inByteLows_.value();
        // Sampling jitter alone moves a low phase by one sample; more than that is stretching.
        const double threshold = 1.5 * resolution_;
        std::size_t index = 0;
        for (std::size_t s = 0; s < result_.segments.size(); ++s) {
            Segment& seg = result_.segments[s];
            for (std::size_t b = 0; b < seg.bytes.size(); ++b, ++index) {
                const double excess = longestLow_[index] - timing.nominalLow;
                if (timing.nominalLow > 0 && excess > threshold) {
                    seg.bytes[b].stretch = excess;
                    timing.stretches.push_back(ByteStretch{seg.bytes[b].time, excess, s, b});
                }
            }
        }
        for (const Violation& v : timing.violations) {
            for (std::size_t mode = 0; mode < kBusModeCount; ++mode) {
                timing.violationsPerMode[mode] += (v.modes >> mode) & 1U;
            }
        }
        for (std::size_t mode = 0; mode < kBusModeCount; ++mode) {
            timing.compliant[mode] = timing.violationsPerMode[mode] == 0;
        }
    }

    double resolution_;
    double endTime_ = 0.0;
    std::uint8_t last_;
    DecodeResult result_;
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
    std::vector<double> longestLow_; // one per decoded byte, in decoding order
};

BusDecoder::BusDecoder(std::uint8_t initialLines, double resolution)
    : state_(std::make_unique<State>(initialLines, resolution)) {}

BusDecoder::~BusDecoder() = default;

void BusDecoder::feed(double time, std::uint8_t lines) {
    state_->feed(time, lines);
}

DecodeResult BusDecoder::finish(double endTime) {
    return state_->finish(endTime);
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

std::string packetText(const DecodeResult& result) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    std::string packet;
    bool anyPacket = false;
    for (const Segment& seg : result.segments) {
        for (const DecodedByte& b : seg.bytes) {
            if (!packet.empty()) {
                packet.push_back(' ');
            }
            packet.push_back(kHex[b.value >> 4]);
            packet.push_back(kHex[b.value & 15]);
            packet.push_back(' ');
            packet.push_back(b.ack ? '0' : '1');
        }
        // A STOP right after a START, before any address byte, is the usual decoders' blind
        // spot: they wait for the address and carry the packet on. The text follows them so
        // that it compares with their output; the segments still record that STOP.
        if (seg.end != SegmentEnd::Stop || seg.bytes.empty()) {
            continue;
        }
        if (anyPacket) {
            text.push_back(',');
        }
        text += packet;
        anyPacket = true;
        packet.clear();
    }
    // Bytes after the last STOP belong to a transaction the capture cut off; they are in the
    // segments but not in the text, which holds finished packets only.
    return text;
}

} // namespace Korvel::Bus
