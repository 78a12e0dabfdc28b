// Line changes worked out and decoded as they arrive, for captures read as a stream: the same
// steps as linesFromAnalog, estimateBusVoltage and removeGlitches on a whole trace, each
// holding a bounded amount whatever the capture's length.
#pragma once

#include "bus/bus_decoder.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace Korvel::Bus {

// The bus voltage of `sampleCount` analog samples handed over in order, found exactly as
// estimateBusVoltage finds it; keeps at most about 2^16 values.
class BusVoltageEstimator {
public:
    explicit BusVoltageEstimator(std::uint64_t sampleCount);
    // The next sample.
    void add(double scl, double sda) {
        if (untilPick_ == 0 && next_ < count_) {
            pick(scl, sda);
            untilPick_ = stride_;
        }
        --untilPick_;
        ++next_;
    }
    // Every stride()-th sample only, from the first, for a caller that holds them all.
    std::uint64_t stride() const { return stride_; }
    void pick(double scl, double sda) {
        picked_.push_back(scl);
        picked_.push_back(sda);
    }
    double estimate();

private:
    std::uint64_t count_;
    std::uint64_t stride_;
    std::uint64_t next_ = 0;      // index of the next sample
    std::uint64_t untilPick_ = 0; // samples before the next one picked
    std::vector<double> picked_;
};

// Analog samples to line levels with hysteresis, one sample at a time, as linesFromAnalog.
class AnalogLevels {
public:
    // `busVoltage` above 0.
    AnalogLevels(double busVoltage, const AnalogOptions& options);
    // The levels at the first sample.
    std::uint8_t start(double scl, double sda);
    // The levels at a later sample; sets `changed` when either line changed.
    std::uint8_t step(double scl, double sda, bool& changed);

private:
    double low_;
    double high_;
    double middle_;
    unsigned scl_ = 1;
    unsigned sda_ = 1;
};

// Line changes, one at a time, through the glitch filter when `minWidth` > 0, to a BusDecoder:
// what decode(trace) gives after removeGlitches(trace, minWidth). The filter decides a toggle
// once the next toggle of its line has come or the times have moved on by `minWidth`, so with
// times that never go back it holds a few changes at most.
class ChangeDecoder {
public:
    ChangeDecoder(double resolution, double minWidth, DecodeSink& sink,
                  const DecodeOptions& options);
    ~ChangeDecoder();
    ChangeDecoder(const ChangeDecoder&) = delete;
    ChangeDecoder& operator=(const ChangeDecoder&) = delete;

    // The levels at the first sample, once, before any change.
    void begin(std::uint8_t initialLines);
    // A change as LineTrace::changes holds it, in order of `sample`.
    void feed(const LineChange& change);
    // The counts and the timing; a decoder never begun starts from both lines high.
    const DecodeSummary& finish(double endTime);

private:
    struct Toggle {
        double time;
        std::uint64_t sample;
    };
    void decide(double now);
    void release();

    double resolution_;
    double minWidth_;
    DecodeSink& sink_;
    DecodeOptions options_;
    std::unique_ptr<BusDecoder> decoder_;
    std::uint8_t seen_ = 0;  // levels of the changes fed
    std::uint8_t lines_ = 0; // levels of the changes passed on
    bool pending_[2] = {};   // a toggle whose fate waits on the next one of its line
    Toggle pendingToggle_[2] = {};
    std::deque<Toggle> kept_[2]; // kept toggles not yet passed on
};

} // namespace Korvel::Bus
