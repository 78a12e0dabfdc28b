#include "bus/line_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Korvel::Bus {

namespace {

// Every stride-th sample is looked at, so that a long capture costs no more than a short one.
constexpr std::uint64_t kMaxPicked = 1 << 16;

std::uint64_t pickStride(std::uint64_t sampleCount) {
    return std::max<std::uint64_t>(1, (2 * sampleCount) / kMaxPicked);
}

} // namespace

BusVoltageEstimator::BusVoltageEstimator(std::uint64_t sampleCount)
    : count_(sampleCount), stride_(pickStride(sampleCount)) {
    picked_.reserve(static_cast<std::size_t>(2 * (sampleCount / stride_) + 2));
}

double BusVoltageEstimator::estimate() {
    // The lines rest high, so the median of the samples in the upper half is the pull-up
    // voltage; unlike the maximum it is not raised by overshoot and ringing.
    double top = -std::numeric_limits<double>::infinity();
    for (const double v : picked_) {
        if (std::isfinite(v)) {
            top = std::max(top, v);
        }
    }
    if (!(top > 0)) {
        return 0.0;
    }
    std::vector<double> upper;
    upper.reserve(picked_.size());
    for (const double v : picked_) {
        if (std::isfinite(v) && v > top / 2) {
            upper.push_back(v);
        }
    }
    const auto mid = upper.begin() + static_cast<std::ptrdiff_t>(upper.size() / 2);
    std::nth_element(upper.begin(), mid, upper.end());
    return *mid;
}

AnalogLevels::AnalogLevels(double busVoltage, const AnalogOptions& options)
    : low_(busVoltage * options.lowFraction), high_(busVoltage * options.highFraction),
      middle_(0.5 * (low_ + high_)) {}

std::uint8_t AnalogLevels::start(double scl, double sda) {
    scl_ = scl > middle_ ? 1U : 0U;
    sda_ = sda > middle_ ? 1U : 0U;
    return static_cast<std::uint8_t>(scl_ | (sda_ << 1));
}

std::uint8_t AnalogLevels::step(double scl, double sda, bool& changed) {
    // A line changes level only once it has crossed the far threshold, so noise around one
    // threshold cannot make a pair of edges.
    const auto next = [&](unsigned level, double v) {
        if (level == 0 && v > high_) {
            return 1U;
        }
        if (level == 1 && v < low_) {
            return 0U;
        }
        return level;
    };
    const unsigned s = next(scl_, scl);
    const unsigned d = next(sda_, sda);
    changed = s != scl_ || d != sda_;
    scl_ = s;
    sda_ = d;
    return static_cast<std::uint8_t>(s | (d << 1));
}

ChangeDecoder::ChangeDecoder(double resolution, double minWidth, DecodeSink& sink,
                             const DecodeOptions& options)
    : resolution_(resolution), minWidth_(minWidth), sink_(sink), options_(options) {}

ChangeDecoder::~ChangeDecoder() = default;

void ChangeDecoder::begin(std::uint8_t initialLines) {
    decoder_ = std::make_unique<BusDecoder>(initialLines, resolution_, sink_, options_);
    seen_ = initialLines;
    lines_ = initialLines;
}

void ChangeDecoder::feed(const LineChange& change) {
    if (!(minWidth_ > 0)) {
        decoder_->feed(change.time, change.lines);
        return;
    }
    decide(change.time);
    const auto flipped = static_cast<std::uint8_t>(change.lines ^ seen_);
    seen_ = change.lines;
    for (unsigned line = 0; line < 2; ++line) {
        if ((flipped & (1U << line)) == 0) {
            continue;
        }
        const Toggle t{change.time, change.sample};
        if (pending_[line]) {
            // A pulse that never settled: both of its toggles go.
            if (t.time - pendingToggle_[line].time < minWidth_) {
                pending_[line] = false;
                continue;
            }
            kept_[line].push_back(pendingToggle_[line]);
        }
        pendingToggle_[line] = t;
        pending_[line] = true;
    }
    release();
}

// A toggle whose line has not toggled again for `minWidth` stays: the next toggle comes no
// earlier than `now`.
void ChangeDecoder::decide(double now) {
    for (unsigned line = 0; line < 2; ++line) {
        if (pending_[line] && now - pendingToggle_[line].time >= minWidth_) {
            kept_[line].push_back(pendingToggle_[line]);
            pending_[line] = false;
        }
    }
}

// Kept toggles go to the decoder in sample order, those of both lines at one sample as one
// change, once no undecided toggle can come before them.
void ChangeDecoder::release() {
    while (!kept_[0].empty() || !kept_[1].empty()) {
        const bool takeScl = kept_[1].empty() || (!kept_[0].empty() && kept_[0].front().sample <=
                                                                           kept_[1].front().sample);
        const Toggle t = takeScl ? kept_[0].front() : kept_[1].front();
        for (unsigned line = 0; line < 2; ++line) {
            if (pending_[line] && pendingToggle_[line].sample <= t.sample) {
                return;
            }
        }
        std::uint8_t flip = 0;
        for (unsigned line = 0; line < 2; ++line) {
            if (!kept_[line].empty() && kept_[line].front().sample == t.sample) {
                flip = static_cast<std::uint8_t>(flip | (1U << line));
                kept_[line].pop_front();
            }
        }
        lines_ = static_cast<std::uint8_t>(lines_ ^ flip);
        decoder_->feed(t.time, lines_);
    }
}

const DecodeSummary& ChangeDecoder::finish(double endTime) {
    if (!decoder_) {
        begin(kSclBit | kSdaBit);
    }
    // The last toggle of a line has none after it to pair with: it stays.
    for (unsigned line = 0; line < 2; ++line) {
        if (pending_[line]) {
            kept_[line].push_back(pendingToggle_[line]);
            pending_[line] = false;
        }
    }
    release();
    decoder_->finish(endTime);
    return decoder_->summary();
}

} // namespace Korvel::Bus
