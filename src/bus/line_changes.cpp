/*
 * Turns sampled bus captures into time-ordered changes of two lines, packed as bit 0 for SCL and
 * bit 1 for SDA. Digital captures are either collected into a LineTrace or streamed through
 * LogicDecoder, and both routes share the same scanning helpers. The first sample sets only the
 * starting level; the scan then covers the samples from index 1, comparing each with the one
 * before it. LogicDecoder keeps its place between feeds, and finish() must come last because it
 * takes the end time from the samples scanned so far. Analog captures become a trace through
 * voltage thresholds, and short pulses can afterwards be taken out of a trace.
 */
#include "bus/bus_decoder.h"
#include "bus/line_stream.h"
#include "bus/logic_block_hooks.h"
#include "bus/whole_samples.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace Korvel::Bus {

namespace {

// Moves the two channel bits into the packed form. With sclBit 3 and sdaBit 5, the byte 0x20 gives
// 2: SDA high, SCL low.
std::uint8_t linesOf(std::uint8_t byte, unsigned sclBit, unsigned sdaBit) {
    const unsigned value = byte;
    return static_cast<std::uint8_t>(((value >> sclBit) & 1U) | (((value >> sdaBit) & 1U) << 1U));
}

// Eight samples as one word, the first in the lowest byte on every host (the scan shifts
// towards later samples); a little-endian host makes this one load.
std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t word;
    // The sample pointer may have any alignment, so the bytes are copied rather than read through
    // a cast pointer.
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
        word = ((word & 0x00000000FFFFFFFFULL) << 32) | (word >> 32);
        word = ((word & 0x0000FFFF0000FFFFULL) << 16) | ((word >> 16) & 0x0000FFFF0000FFFFULL);
        word = ((word & 0x00FF00FF00FF00FFULL) << 8) | ((word >> 8) & 0x00FF00FF00FF00FFULL);
    }
    return word;
}

// One byte per sample, both lines in it: the hot loop of digital decoding. Runs of unchanged
// samples are skipped 64 at a time by comparing whole words against the last level broadcast
// to every byte. In a block that holds a change, each word is compared with itself shifted by
// one sample, so that every changed sample is a non-zero byte found by counting trailing
// zeros: no branch per sample on a busy bus, one per block on a quiet one, no allocation.
// Scans `count` samples whose first has capture index `first`, against `last`, the masked
// level of the sample before them, which it updates. `onChange(i, lines)` receives each
// sample whose lines differ from the one before.
template <class OnChange>
void scanBytes(const std::uint8_t* samples, std::size_t count, std::uint64_t first, unsigned sclBit,
               unsigned sdaBit, std::uint8_t& last, OnChange&& onChange) {
    // Levels in this function stay at their channel positions and are packed by linesOf() only
    // when a change is reported. Both bit numbers must be below 8.
    const auto mask = static_cast<std::uint8_t>((1U << sclBit) | (1U << sdaBit));
    constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
    const std::uint64_t wideMask = kEveryByte * mask;
    std::uint64_t level = last;
    std::size_t i = 0;
    constexpr std::size_t kBlock = 64;
    while (i + kBlock <= count) {
        // The level fits in one byte, so the multiplication copies it into all eight bytes without
        // a carry between them.
        const std::uint64_t wideLast = kEveryByte * level;
        std::uint64_t diff = 0;
        for (std::size_t w = 0; w < kBlock; w += 8) {
            diff |= load64(samples + i + w) ^ wideLast;
        }
        // The mask is applied once to the combined differences, so activity on other channels does
        // not count. When nothing is left, all 64 samples equal `level`, which therefore needs no
        // update.
        if ((diff & wideMask) != 0) {
            for (std::size_t w = 0; w < kBlock; w += 8) {
                const std::uint64_t now = load64(samples + i + w) & wideMask;
                // The shift lines each sample up with its predecessor, and `level` fills the gap
                // below the first. With mask 0x03, level 3 and samples 3, 3, 1, 1 and so on, only
                // byte 2 differs; its lowest set bit is bit 17, and 17 / 8 gives byte 2.
                std::uint64_t changed = now ^ ((now << 8) | level);
                while (changed != 0) {
                    const unsigned byte = static_cast<unsigned>(std::countr_zero(changed)) / 8;
                    const auto value = static_cast<std::uint8_t>(now >> (8 * byte));
                    onChange(first + i + w + byte, linesOf(value, sclBit, sdaBit));
                    // The whole byte is cleared because both lines may change in one sample;
                    // clearing a single bit would report that sample twice.
                    changed &= ~(std::uint64_t{0xFF} << (8 * byte));
                }
                // The top byte is the latest of the eight samples, so it is the predecessor of the
                // next word's first sample.
                level = now >> 56;
            }
        }
        i += kBlock;
    }
    // The last samples, fewer than 64, are compared one at a time, which also avoids loading words
    // past the end of the buffer.
    for (; i < count; ++i) {
        const std::uint8_t now = samples[i] & mask;
        if (now != level) {
            level = now;
            onChange(first + i, linesOf(now, sclBit, sdaBit));
        }
    }
    last = static_cast<std::uint8_t>(level);
}

// Works for any sample width: bit 10 is bit 2 of byte 1. The bit numbers must lie inside the
// sample, which logicUsable() checks.
std::uint8_t linesAt(const std::uint8_t* sample, unsigned sclBit, unsigned sdaBit) {
    const unsigned scl = sample[sclBit / 8];
    const unsigned sda = sample[sdaBit / 8];
    return static_cast<std::uint8_t>(((scl >> (sclBit % 8)) & 1U) |
                                     (((sda >> (sdaBit % 8)) & 1U) << 1U));
}

// Wider samples are rare (16-channel analysers); a plain walk is enough for them. `last` holds
// the lines of the sample before.
template <class OnChange>
void scanWide(const std::uint8_t* samples, std::size_t count, std::uint64_t first,
              unsigned unitSize, unsigned sclBit, unsigned sdaBit, std::uint8_t& last,
              OnChange&& onChange) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t now = linesAt(samples + i * unitSize, sclBit, sdaBit);
        if (now != last) {
            last = now;
            onChange(first + i, now);
        }
    }
}

// Guards both the byte and shift arithmetic of the scan and the divisions by the rate. For
// two-byte samples, bits 0 to 15 pass; a NaN rate fails the comparison and is refused.
bool logicUsable(unsigned unitSize, unsigned sclBit, unsigned sdaBit, double sampleRate) {
    return unitSize > 0 && sampleRate > 0 && sclBit < 8 * unitSize && sdaBit < 8 * unitSize;
}

// The scan's running level: the masked byte for one-byte samples, else the lines.
std::uint8_t scanLevel(const std::uint8_t* sample, unsigned unitSize, unsigned sclBit,
                       unsigned sdaBit) {
    // The two forms differ: with sclBit 3 and sdaBit 5, the byte 0xFF gives level 0x28, whereas
    // its lines are 3.
    return unitSize == 1 ? static_cast<std::uint8_t>(sample[0] & ((1U << sclBit) | (1U << sdaBit)))
                         : linesAt(sample, sclBit, sdaBit);
}

// `last` must come from scanLevel() with the same unit size, since the two scans compare different
// forms of it.
template <class OnChange>
void scanFrom(const std::uint8_t* samples, std::size_t count, std::uint64_t first,
              unsigned unitSize, unsigned sclBit, unsigned sdaBit, std::uint8_t& last,
              OnChange&& onChange) {
    if (unitSize == 1) {
        scanBytes(samples, count, first, sclBit, sdaBit, last, onChange);
    } else {
        scanWide(samples, count, first, unitSize, sclBit, sdaBit, last, onChange);
    }
}

} // namespace

// Takes the initial lines from the first sample and appends one change for each later sample that
// differs from its predecessor. Trailing bytes that do not fill a sample are ignored.
LineTrace linesFromLogic(std::span<const std::uint8_t> samples, unsigned unitSize, unsigned sclBit,
                         unsigned sdaBit, double sampleRate) {
    LineTrace trace;
    trace.resolution = sampleRate > 0 ? 1.0 / sampleRate : 0.0;
    // Past this check there is at least one whole sample, so `count - 1` below cannot wrap around.
    if (!logicUsable(unitSize, sclBit, sdaBit, sampleRate) || samples.size() < unitSize) {
        return trace;
    }
    const std::size_t count = samples.size() / unitSize;
    // The time of the last sample, not the capture's length: five samples at 1000 Hz end at 0.004
    // s.
    trace.endTime = static_cast<double>(count - 1) / sampleRate;
    trace.initial = linesAt(samples.data(), sclBit, sdaBit);
    std::uint8_t last = scanLevel(samples.data(), unitSize, sclBit, sdaBit);
    scanFrom(samples.data() + unitSize, count - 1, 1, unitSize, sclBit, sdaBit, last,
             [&](std::uint64_t i, std::uint8_t lines) {
                 trace.changes.push_back(LineChange{static_cast<double>(i) / sampleRate, i, lines});
             });
    return trace;
}

LogicDecoder::LogicDecoder(unsigned unitSize, unsigned sclBit, unsigned sdaBit, double sampleRate)
    : unitSize_(unitSize), sclBit_(sclBit), sdaBit_(sdaBit), sampleRate_(sampleRate),
      usable_(logicUsable(unitSize, sclBit, sdaBit, sampleRate)) {}

// Only the sink's address is kept, so the sink must outlive the decoder's use of it.
LogicDecoder::LogicDecoder(unsigned unitSize, unsigned sclBit, unsigned sdaBit, double sampleRate,
                           DecodeSink& sink, const DecodeOptions& options)
    : unitSize_(unitSize), sclBit_(sclBit), sdaBit_(sdaBit), sampleRate_(sampleRate),
      usable_(logicUsable(unitSize, sclBit, sdaBit, sampleRate)), sink_(&sink), options_(options) {}

LogicDecoder::~LogicDecoder() = default;

// With an unusable setup the bytes are dropped here, so no decoder gets built and finish() falls
// back to an empty trace.
void LogicDecoder::feed(std::span<const std::uint8_t> bytes) {
    if (!usable_) {
        return;
    }
    feedWholeSamples(
        bytes, unitSize_, partial_,
        [this](const std::uint8_t* samples, std::size_t count) { scan(samples, count); });
}

void LogicDecoder::scan(const std::uint8_t* samples, std::size_t count) {
    // The first sample is read below to set the initial level, so an empty call must leave before
    // that.
    if (count == 0) {
        return;
    }
    // The block decoder writes to a sink and is chosen only when timing is not requested; other
    // cases go through BusDecoder.
    const bool blocks = sink_ != nullptr && !options_.timing;
    if (!decoder_ && !fast_) {
        const std::uint8_t initial = linesAt(samples, sclBit_, sdaBit_);
        if (blocks) {
            fast_ = std::make_unique<LogicBlockDecoder>(initial, sampleRate_, *sink_);
        } else if (sink_ != nullptr) {
            decoder_ = std::make_unique<BusDecoder>(initial, 1.0 / sampleRate_, *sink_, options_);
        } else {
            decoder_ = std::make_unique<BusDecoder>(initial, 1.0 / sampleRate_);
        }
        last_ = scanLevel(samples, unitSize_, sclBit_, sdaBit_);
        // The first sample is used up as the initial level, so the scan goes on at capture index
        // 1. If it was the only one, the code below runs with a count of zero.
        samples += unitSize_;
        --count;
        next_ = 1;
    }
    if (fast_) {
        fast_->feed(samples, count, next_, unitSize_, sclBit_, sdaBit_);
        next_ += count;
        return;
    }
    // The changes go to the decoder in batches, so that its per-change work is one loop
    // rather than a call each; whole blocks of one-byte samples are scanned as bit masks.
    constexpr std::size_t kBlocks = 16;
    // A sample yields at most one change, so 1024 entries are enough for a batch of 1024 samples.
    constexpr std::size_t kBatch = 64 * kBlocks;
    std::uint64_t at[kBatch];
    std::uint8_t lines[kBatch];
    BusDecoder& decoder = *decoder_;
    const double rate = sampleRate_;
    if (unitSize_ == 1) {
        // The batch call works on packed lines, while `last_` holds one-byte samples at their
        // channel positions, hence the conversion here and back again after the loop.
        std::uint8_t level = linesOf(last_, sclBit_, sdaBit_);
        // Of 2500 remaining one-byte samples, two batches take 2048 and the scan below takes the
        // other 452.
        while (count >= kBatch) {
            const std::size_t n =
                byteBlockChanges(samples, kBlocks, next_, sclBit_, sdaBit_, level, at, lines);
            decoder.feedSamples(at, lines, n, rate);
            samples += kBatch;
            count -= kBatch;
            next_ += kBatch;
        }
        last_ = static_cast<std::uint8_t>(((level & kSclBit) != 0 ? 1U << sclBit_ : 0U) |
                                          ((level & kSdaBit) != 0 ? 1U << sdaBit_ : 0U));
    }
    std::size_t held = 0;
    scanFrom(samples, count, next_, unitSize_, sclBit_, sdaBit_, last_,
             [&](std::uint64_t i, std::uint8_t now) {
                 at[held] = i;
                 lines[held] = now;
                 // Only wider samples can fill the batch here, since fewer than 1024 one-byte
                 // samples remain after the loop above.
                 if (++held == kBatch) {
                     decoder.feedSamples(at, lines, held, rate);
                     held = 0;
                 }
             });
    // The arrays live only for this call, so the changes still held must be handed over before it
    // returns.
    decoder.feedSamples(at, lines, held, rate);
    next_ += count;
}

// With a sink, the outcome is left in `summary_`; without one, it is the returned result. `next_`
// equals the number of samples scanned, so `next_ - 1` is the index of the last one, giving the
// same end time as linesFromLogic().
DecodeResult LogicDecoder::finish() {
    const double resolution = sampleRate_ > 0 ? 1.0 / sampleRate_ : 0.0;
    if (fast_) {
        summary_ = fast_->finish(static_cast<double>(next_ - 1) / sampleRate_);
        return {};
    }
    // No whole sample was scanned. Decoding an empty trace still yields a summary or result, and
    // the end time, which would need a last sample, is not computed.
    if (!decoder_) {
        LineTrace empty;
        empty.resolution = resolution;
        if (sink_ != nullptr) {
            summary_ = decode(empty, *sink_, options_);
            return {};
        }
        return decode(empty);
    }
    DecodeResult result = decoder_->finish(static_cast<double>(next_ - 1) / sampleRate_);
    if (sink_ != nullptr) {
        summary_ = decoder_->summary();
    }
    return result;
}

// Has no sink, so the samples go through BusDecoder and the result comes back by value.
DecodeResult decodeLogic(std::span<const std::uint8_t> samples, unsigned unitSize, unsigned sclBit,
                         unsigned sdaBit, double sampleRate) {
    LogicDecoder decoder(unitSize, sclBit, sdaBit, sampleRate);
    decoder.feed(samples);
    return decoder.finish();
}

double estimateBusVoltage(std::span<const double> scl, std::span<const double> sda) {
    const std::size_t n = std::min(scl.size(), sda.size());
    BusVoltageEstimator estimator(n);
    // The stride is at least 1 and grows with the capture: a million samples give 2000000 / 65536,
    // or 30, so about 33 thousand positions are visited. Empty input picks nothing and the
    // estimate is 0.
    const auto stride = static_cast<std::size_t>(estimator.stride());
    for (std::size_t i = 0; i < n; i += stride) {
        estimator.pick(scl[i], sda[i]);
    }
    return estimator.estimate();
}

// Uses only the length common to the three spans. The first sample is judged against the midpoint
// of the two thresholds, later ones with hysteresis: on a 3.3 V bus with fractions 0.3 and 0.7, a
// line starts high above 1.65 V, then falls below 0.99 V and rises above 2.31 V.
LineTrace linesFromAnalog(std::span<const double> times, std::span<const double> scl,
                          std::span<const double> sda, const AnalogOptions& options) {
    LineTrace trace;
    const std::size_t n = std::min({times.size(), scl.size(), sda.size()});
    if (n == 0) {
        return trace;
    }
    const double bus = options.busVoltage > 0 ? options.busVoltage : estimateBusVoltage(scl, sda);
    AnalogLevels levels(bus, options);
    trace.initial = levels.start(scl[0], sda[0]);
    trace.startTime = times[0];
    trace.endTime = times[n - 1];
    double finest = std::numeric_limits<double>::infinity();
    for (std::size_t i = 1; i < n; ++i) {
        const double dt = times[i] - times[i - 1];
        // The smallest positive step becomes the resolution; repeated or backward timestamps are
        // passed over.
        if (dt > 0 && dt < finest) {
            finest = dt;
        }
        bool changed = false;
        const std::uint8_t lines = levels.step(scl[i], sda[i], changed);
        if (changed) {
            trace.changes.push_back(LineChange{times[i], static_cast<std::uint64_t>(i), lines});
        }
    }
    // A capture with no forward step, such as a single sample, leaves `finest` infinite and
    // reports 0.
    trace.resolution = std::isfinite(finest) ? finest : 0.0;
    return trace;
}

namespace {

// One flip of one line. The time measures pulse widths, while the sample index orders and matches
// flips across the two lines.
struct Toggle {
    double time;
    std::uint64_t sample;
};

// Greedy pairing: a toggle followed within `minWidth` by the next one of the same line forms a
// pulse that never settled, and both go. An odd burst (ringing) keeps its last toggle.
std::vector<Toggle> filterToggles(const std::vector<Toggle>& toggles, double minWidth) {
    std::vector<Toggle> kept;
    kept.reserve(toggles.size());
    std::size_t i = 0;
    while (i < toggles.size()) {
        // With a minimum of 2, toggles at 0, 1 and 2 lose the first two and keep the third.
        // Dropping toggles in pairs leaves the line's final level as it was; a pulse exactly
        // `minWidth` long stays.
        if (i + 1 < toggles.size() && toggles[i + 1].time - toggles[i].time < minWidth) {
            i += 2;
        } else {
            kept.push_back(toggles[i]);
            ++i;
        }
    }
    return kept;
}

} // namespace

// Splits the changes into toggles per line, filters each line alone and merges the rest by sample
// index. Filtering separately keeps an edge on one line from breaking up a short pulse on the
// other. Only `changes` is rewritten.
void removeGlitches(LineTrace& trace, double minWidth) {
    // Written as a negation so that a NaN width also leaves the trace alone.
    if (!(minWidth > 0) || trace.changes.empty()) {
        return;
    }
    std::vector<Toggle> toggles[2];
    std::uint8_t last = trace.initial;
    for (const LineChange& c : trace.changes) {
        const std::uint8_t flipped = c.lines ^ last;
        for (unsigned line = 0; line < 2; ++line) {
            if (flipped & (1U << line)) {
                toggles[line].push_back(Toggle{c.time, c.sample});
            }
        }
        last = c.lines;
    }
    const std::vector<Toggle> kept[2] = {filterToggles(toggles[0], minWidth),
                                         filterToggles(toggles[1], minWidth)};
    std::vector<LineChange> merged;
    merged.reserve(kept[0].size() + kept[1].size());
    std::size_t a = 0;
    std::size_t b = 0;
    std::uint8_t lines = trace.initial;
    while (a < kept[0].size() || b < kept[1].size()) {
        // Takes the earlier toggle, or the remaining line's once the other has run out. On a tie
        // either serves, because the checks below collect both lines.
        const bool takeScl =
            b == kept[1].size() || (a < kept[0].size() && kept[0][a].sample <= kept[1][b].sample);
        const Toggle& t = takeScl ? kept[0][a] : kept[1][b];
        std::uint8_t flip = 0;
        // `t` is the front toggle of one line, so at least one of these two checks matches and the
        // loop advances. Toggles at the same sample become a single change.
        if (a < kept[0].size() && kept[0][a].sample == t.sample) {
            flip |= kSclBit;
            ++a;
        }
        if (b < kept[1].size() && kept[1][b].sample == t.sample) {
            flip |= kSdaBit;
            ++b;
        }
        // Levels are rebuilt from the kept flips, since the old ones may include a dropped pulse.
        // Starting from 3, if both lines fall at sample 10 and SCL returns at 11 within the limit,
        // only the SDA flip stays and sample 10 gets 1 instead of 0.
        lines ^= flip;
        merged.push_back(LineChange{t.time, t.sample, lines});
    }
    trace.changes = std::move(merged);
}

} // namespace Korvel::Bus
