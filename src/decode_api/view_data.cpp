// What a capture viewer needs from korvel-decode: the decode result, and the line changes the
// decoder read as a compact stream (analog captures also their levels, thinned), so that a page
// draws exactly what was decoded. The streams are built while the file is read; memory stays
// bounded by the change limit whatever the file declares.
#include "korvel/decode.h"

#include "bus/bus_decoder.h"
#include "bus/whole_samples.h"
#include "capture/capture.h"
#include "capture/capture_lines.h"
#include "capture/text_util.h"
#include "decode_api/entry_guard.h"
#include "decode_api/result_handle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace bus = Korvel::Bus;
namespace cap = Korvel::Capture;
using namespace Korvel::DecodeApi;

// Writes seven bits per byte, lowest first, with the high bit set on every byte but the last. 300
// becomes 0xAC 0x02: the low seven bits 0x2C with the high bit, then 300 >> 7 = 2. Zero still
// takes one byte.
void putVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Reads one number that putVarint wrote; the streams are our own, so no bounds beyond the end.
std::uint64_t getVarint(const std::uint8_t*& p, const std::uint8_t* end) {
    std::uint64_t v = 0;
    // Ten bytes are enough for 64 bits, so the shift stays below 64, where a larger one would be
    // undefined. A number cut off by the end yields the bits read so far. The caller's p is left
    // on the next number.
    for (unsigned shift = 0; p < end && shift < 64; shift += 7) {
        const std::uint8_t b = *p++;
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) {
            break;
        }
    }
    return v;
}

// The line changes as ticks and flipped lines, with a mark every kMarkEvery changes so that a
// span can be found without reading the stream from its start.
class ChangeStream {
public:
    // Bounds the work of span: fewer than this many changes are decoded and passed over before the
    // first one in range.
    static constexpr std::size_t kMarkEvery = 1024;

    // The state needed to start decoding in the middle: the stream holds only differences, so a
    // byte offset alone would give neither the time nor the levels.
    struct Mark {
        std::size_t offset; // where change k * kMarkEvery begins
        std::uint64_t tick; // tick of the change before it
        std::uint8_t lines; // lines before it
    };

    // Sets the levels before the first change, SCL in bit 0 and SDA in bit 1. It has to come
    // before the first add, which stores flips against last_.
    void begin(std::uint8_t lines) { initial_ = last_ = lines & 3U; }

    // Appends one change as a varint of the tick difference and the flipped lines. Levels equal to
    // the last ones add nothing and do not count towards the limit.
    void add(std::uint64_t tick, std::uint8_t lines) {
        lines &= 3U;
        const auto flipped = static_cast<std::uint8_t>(lines ^ last_);
        if (flipped == 0) {
            return;
        }
        // Checked before anything is stored, so the stream and its marks stop growing here however
        // long the input goes on.
        if (count_ == KORVEL_DECODE_VIEW_MAX_CHANGES) {
            throw cap::CaptureError("the capture has more than " +
                                    std::to_string(KORVEL_DECODE_VIEW_MAX_CHANGES) +
                                    " line changes, more than a view can hold");
        }
        // A tick that runs backwards is moved up to the last one. The unsigned difference would
        // otherwise wrap, and span relies on ticks that never decrease.
        tick = std::max(tick, lastTick_);
        const std::uint64_t delta = tick - lastTick_;
        // The difference is stored multiplied by 4, so its top two bits must be free.
        if (delta > (std::numeric_limits<std::uint64_t>::max() >> 2)) {
            throw cap::CaptureError("the capture's time steps are too large for a view");
        }
        // The mark is taken before the bytes are appended and before lastTick_ and last_ move on,
        // so it describes the state just ahead of this change. The first change always gets a
        // mark.
        if (count_ % kMarkEvery == 0) {
            marks_.push_back(Mark{bytes_.size(), lastTick_, last_});
        }
        // The low two bits hold the flipped lines and the rest the ticks. A change of SDA alone
        // (2) after 5 ticks is 5 * 4 + 2 = 22, a single byte; span gets back 22 >> 2 = 5 and 22 &
        // 3 = 2.
        putVarint(bytes_, delta * 4 + flipped);
        lastTick_ = tick;
        last_ = lines;
        ++count_;
    }

    std::uint8_t initial() const { return initial_; }
    std::uint64_t count() const { return count_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    // Calls onChange(tick, lines) for every change with a tick in [from, to], after
    // onStart(lines) with the levels just before the first of them.
    template <class OnStart, class OnChange>
    void span(std::uint64_t from, std::uint64_t to, OnStart&& onStart, OnChange&& onChange) const {
        // Finds the first mark whose tick is not before `from`; the step back below then lands on
        // one that is strictly earlier. Strictly matters because several changes can share a tick,
        // and some at `from` itself may lie ahead of a mark with that tick.
        std::size_t m = static_cast<std::size_t>(
            std::lower_bound(marks_.begin(), marks_.end(), from,
                             [](const Mark& mark, std::uint64_t t) { return mark.tick < t; }) -
            marks_.begin());
        m = m > 0 ? m - 1 : 0;
        std::uint64_t tick = 0;
        std::uint8_t lines = initial_;
        const std::uint8_t* p = bytes_.data();
        const std::uint8_t* end = p + bytes_.size();
        // False only for a stream without changes; the loop then has nothing to read and the
        // initial levels stand.
        if (m < marks_.size()) {
            tick = marks_[m].tick;
            lines = marks_[m].lines;
            p += marks_[m].offset;
        }
        bool started = false;
        while (p < end) {
            const std::uint64_t v = getVarint(p, end);
            const std::uint64_t next = tick + (v >> 2);
            // Ticks never decrease along the stream, so nothing after this change can be in range
            // either.
            if (next > to) {
                break;
            }
            // Reported before the flip is applied, so onStart sees the levels that held up to this
            // change. Changes before `from` only update tick and lines.
            if (next >= from && !started) {
                onStart(lines);
                started = true;
            }
            tick = next;
            lines = static_cast<std::uint8_t>(lines ^ (v & 3U));
            if (started) {
                onChange(tick, lines);
            }
        }
        // With no change in the range onStart is still called, with the levels that held
        // throughout it. Callers can thus count on exactly one onStart, ahead of any onChange.
        if (!started) {
            onStart(lines);
        }
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::vector<Mark> marks_;
    std::uint64_t count_ = 0;
    std::uint64_t lastTick_ = 0;
    // Both lines high, as on an idle I2C bus, until begin says otherwise.
    std::uint8_t initial_ = 3;
    std::uint8_t last_ = 3;
};

// Packed logic as it arrives in pieces, reduced to its changes; a sample split between two
// pieces is joined. Long unchanged runs of one-byte samples are skipped eight at a time.
class LogicChanges {
public:
    // Keeps a reference to the stream, which must outlive this object. The bit numbers count
    // through the whole sample: bit 10 is bit 2 of its second byte.
    LogicChanges(ChangeStream& out, unsigned unitSize, unsigned sclBit, unsigned sdaBit)
        : out_(out), unitSize_(unitSize), sclBit_(sclBit), sdaBit_(sdaBit) {}

    void feed(std::span<const std::uint8_t> bytes) {
        // Without a sample size there are no samples to cut the bytes into; the stream stays empty
        // and lastTick stays 0.
        if (unitSize_ == 0) {
            return;
        }
        bus::feedWholeSamples(
            bytes, unitSize_, partial_,
            [this](const std::uint8_t* samples, std::size_t count) { scan(samples, count); });
    }

    // Tick of the last sample; 0 when there was none.
    std::uint64_t lastTick() const { return next_ > 0 ? next_ - 1 : 0; }

private:
    // Gathers the two lines of one sample into the form ChangeStream uses, SCL in bit 0 and SDA in
    // bit 1, wherever they sit in the sample.
    std::uint8_t linesAt(const std::uint8_t* s) const {
        return static_cast<std::uint8_t>(((s[sclBit_ / 8] >> (sclBit_ % 8)) & 1U) |
                                         (((s[sdaBit_ / 8] >> (sdaBit_ % 8)) & 1U) << 1));
    }

    void scan(const std::uint8_t* samples, std::size_t count) {
        // Used for comparing one-byte samples only, where both bits lie in the first byte; wider
        // samples are compared through linesAt.
        const auto mask = static_cast<std::uint8_t>((1U << sclBit_) | (1U << sdaBit_));
        std::size_t i = 0;
        // The very first sample sets the starting levels and is not a change, so the scan goes on
        // from the second. In later pieces next_ is above 0 and their first sample is compared
        // like any other.
        if (count > 0 && next_ == 0) {
            last_ = linesAt(samples);
            masked_ = static_cast<std::uint8_t>(samples[0] & mask);
            out_.begin(last_);
            i = 1;
        }
        if (unitSize_ == 1) {
            // The masked byte stands for both lines: compare eight samples at once with it.
            constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
            while (i < count) {
                if (i + 8 <= count) {
                    std::uint64_t word;
                    // Copied because the samples may start at any address, where reading them
                    // through a 64-bit pointer would not be allowed.
                    std::memcpy(&word, samples + i, sizeof word);
                    // Multiplying by kEveryByte repeats a byte eight times. The XOR leaves bits
                    // where a sample differs from the last levels, and the mask drops the other
                    // channels, so zero means that neither line moved in all eight. The byte order
                    // of the machine does not matter, as each byte is compared with the same
                    // pattern.
                    if (((word ^ (kEveryByte * masked_)) & (kEveryByte * mask)) == 0) {
                        i += 8;
                        continue;
                    }
                }
                // Reached when fewer than eight samples are left or one of the eight differs. It
                // advances by a single sample, so the exact position of the change is found before
                // whole words are tried again.
                const auto now = static_cast<std::uint8_t>(samples[i] & mask);
                if (now != masked_) {
                    masked_ = now;
                    // i counts within this piece and next_ the samples before it, so the tick is
                    // the sample's index in the whole capture.
                    out_.add(next_ + i, linesAt(samples + i));
                }
                ++i;
            }
        } else {
            for (; i < count; ++i) {
                const std::uint8_t now = linesAt(samples + i * unitSize_);
                if (now != last_) {
                    last_ = now;
                    out_.add(next_ + i, now);
                }
            }
        }
        // Moved on only after the loops, which use next_ as the base of their ticks.
        next_ += count;
    }

    ChangeStream& out_;
    unsigned unitSize_;
    unsigned sclBit_;
    unsigned sdaBit_;
    std::uint8_t last_ = 3;   // lines of the last sample (wide samples)
    std::uint8_t masked_ = 0; // its SCL and SDA bits in place (one-byte samples)
    // Samples scanned so far, which is also the tick of the next one.
    std::uint64_t next_ = 0;
    std::vector<std::uint8_t> partial_;
};

// Ticks of analog sample times: the finest sample step, widened when the span would need more
// than 2^52 of them; times that run backwards or are not finite keep the tick before.
class AnalogTicks {
public:
    // Goes through the times twice: once for the span that decides the tick, then to convert each
    // of them. The first time is tick 0; if it is not finite, time 0 is used as the start.
    AnalogTicks(std::span<const double> times, double resolution) {
        start_ = times.empty() || !std::isfinite(times[0]) ? 0.0 : times[0];
        double last = start_;
        for (const double t : times) {
            if (std::isfinite(t)) {
                last = std::max(last, t);
            }
        }
        const double span = last - start_;
        constexpr double kMaxTicks = 4503599627370496.0; // 2^52
        // A resolution that is zero, negative or not finite cannot serve as a divisor, so a tick
        // of one second takes its place.
        tick_ = resolution > 0 && std::isfinite(resolution) ? resolution : 1.0;
        if (span > 0 && span / tick_ > kMaxTicks) {
            // Times over 1e7 s at a resolution of 1 ns would need 1e16 ticks; the tick grows to
            // 1e7 / 2^52, about 2.2 ns. Up to 2^52 a double still holds every whole tick exactly.
            tick_ = span / kMaxTicks;
        }
        ticks_.reserve(times.size());
        std::uint64_t prev = 0;
        for (const double t : times) {
            if (std::isfinite(t)) {
                const double k = std::round((t - start_) / tick_);
                // Only a larger tick replaces the previous one, which keeps the sequence from
                // decreasing. With a start of 0.5 s and a tick of 1 us, the time 0.500003 s gives
                // tick 3, and a later 0.500001 s stays at 3.
                if (k > static_cast<double>(prev)) {
                    prev = static_cast<std::uint64_t>(std::min(k, kMaxTicks));
                }
            }
            // Pushed for unusable times too, so that index i here is sample i of the arrays.
            ticks_.push_back(prev);
        }
    }

    double start() const { return start_; }
    double tick() const { return tick_; }
    std::uint64_t at(std::size_t i) const { return ticks_[i]; }
    std::uint64_t last() const { return ticks_.empty() ? 0 : ticks_.back(); }

private:
    double start_ = 0.0;
    double tick_ = 1.0;
    std::vector<std::uint64_t> ticks_;
};

// The thinned curves, SCL in streams[0] and SDA in streams[1]. Each point is a varint of the ticks
// since the line's previous point, followed by one code byte; the voltage is low + code * step.
struct Levels {
    double low = 0.0;
    double step = 1.0;
    unsigned band = 1;
    std::vector<std::uint8_t> streams[2];
};

// Levels as 8-bit codes over the capture's range from 0 V (1/255 of it, 13 mV on a 3.3 V bus),
// kept only where they move more than the band from the last kept point: a resting line costs
// two points, an edge a few. The band doubles until both lines fit the point limit.
Levels thinLevels(const AnalogTicks& ticks, std::span<const double> scl,
                  std::span<const double> sda) {
    Levels out;
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (const auto line : {scl, sda}) {
        for (const double v : line) {
            // Values that are not finite are left out, since one infinity would make the range
            // useless for all the others.
            if (std::isfinite(v)) {
                low = std::min(low, v);
                high = std::max(high, v);
            }
        }
    }
    // From 0 V at least, as a scope shows a bus: noise on a resting line stays small.
    low = std::min(low, 0.0);
    // With 0 V included on both sides, the range is 0 to 0 when no reading is finite, instead of
    // the infinities it began with.
    high = std::max(high, 0.0);
    if (!(high >= low)) {
        low = high = 0.0;
    }
    out.low = low;
    // A range of zero width would make codeOf divide by zero, so the step is 1 there. For 0 to 3.3
    // V the step is about 0.0129 V, and 1.0 V becomes code 77.
    out.step = high > low && std::isfinite(high - low) ? (high - low) / 255.0 : 1.0;
    // A value that is not finite repeats the code before it, so a gap in the readings draws as a
    // flat line and not as an edge.
    const auto codeOf = [&](double v, std::uint8_t before) -> std::uint8_t {
        if (!std::isfinite(v)) {
            return before;
        }
        return static_cast<std::uint8_t>(std::clamp(std::round((v - low) / out.step), 0.0, 255.0));
    };
    // Ends at the latest with a band of 256: codes differ by at most 255, so then nothing moves
    // more than the band and only the ends of each line are kept.
    for (unsigned band = 1;; band *= 2) {
        out.band = band;
        bool fits = true;
        // Both lines share one band. When the first does not fit, the second is not tried, and the
        // next round clears and rebuilds each stream from its first sample.
        for (unsigned line = 0; line < 2 && fits; ++line) {
            const std::span<const double> v = line == 0 ? scl : sda;
            std::vector<std::uint8_t>& s = out.streams[line];
            s.clear();
            std::size_t points = 0;
            std::uint64_t lastTick = 0;
            // Appends a point and makes its tick the base of the next difference, so points must
            // be kept in sample order.
            const auto keep = [&](std::size_t i, std::uint8_t code) {
                putVarint(s, ticks.at(i) - lastTick);
                s.push_back(code);
                lastTick = ticks.at(i);
                ++points;
            };
            // An empty line has no first sample to start from; its stream stays empty.
            if (v.empty()) {
                continue;
            }
            std::uint8_t code = codeOf(v[0], 0);
            std::uint8_t kept = code;
            std::size_t keptIndex = 0;
            keep(0, code);
            for (std::size_t i = 1; i < v.size(); ++i) {
                code = codeOf(v[i], code);
                // Measured from the last kept point, not from the sample before, so a slow drift
                // is not lost: with a band of 1 and 100 kept, 101 is passed over and 102 is kept.
                const unsigned moved = code > kept ? code - kept : kept - code;
                if (moved > band) {
                    // The plateau ends at the sample before, at the level it held.
                    if (i - 1 > keptIndex) {
                        // Without this point a line drawn between points would slope through the
                        // whole plateau. Kept at sample 10 and moving at 50, the line gets a point
                        // at 49 with the old level and one at 50 with the new. When the sample
                        // before is itself the kept one, nothing is added.
                        keep(i - 1, kept);
                    }
                    keep(i, code);
                    kept = code;
                    keptIndex = i;
                }
                // Gives up on this band as soon as the limit is passed, which also bounds the
                // stream's size during the attempt.
                if (points > KORVEL_DECODE_VIEW_MAX_LEVEL_POINTS) {
                    fits = false;
                    break;
                }
            }
            // Carries the last level to the final sample, so the curve reaches the end of the
            // capture; not needed when that sample was just kept.
            if (fits && keptIndex + 1 < v.size()) {
                keep(v.size() - 1, kept);
            }
        }
        if (fits || band >= 256) {
            return out;
        }
    }
}

} // namespace

// Everything a view hands out lives in here: the result and the streams are returned as pointers
// into it, which end with korvel_decode_view_free.
struct korvel_decode_view {
    korvel_decode_result result;
    ChangeStream changes;
    Levels levels;
    bool hasLevels = false;
    bool logic = false; // times are tick / rate, as the logic decoder computes them
    double rate = 0.0;  // logic
    double start = 0.0; // otherwise times are start + tick * tickSeconds
    double tickSeconds = 1.0;
    std::uint64_t endTick = 0;
    double resolution = 0.0;

    double timeOf(std::uint64_t tick) const {
        return logic ? static_cast<double>(tick) / rate
                     : start + static_cast<double>(tick) * tickSeconds;
    }
    std::uint64_t tickOf(double t) const {
        // The inverse of timeOf, rounded to the nearest tick: at a rate of 1 MHz, 2.6 us is tick
        // 3.
        const double k = logic ? t * rate : (t - start) / tickSeconds;
        // Written as a negation so that NaN also ends at tick 0, along with times before the
        // start.
        if (!(k > 0)) {
            return 0;
        }
        // Compared as a double before the conversion, because llround has no defined result for a
        // value too large for its type.
        return k >= static_cast<double>(endTick) ? endTick
                                                 : static_cast<std::uint64_t>(std::llround(k));
    }
};

namespace {

// The text is made from the stored result, as `decoded` has been moved from by then.
void setResult(korvel_decode_view& view, bus::DecodeResult decoded) {
    view.result.result = std::move(decoded);
    view.result.text = bus::packetText(view.result.result);
}

// Analog samples: the changes the decoder read after its thresholds, and the levels.
void fillAnalog(korvel_decode_view& view, std::span<const double> times,
                std::span<const double> scl, std::span<const double> sda,
                const bus::LineTrace& trace) {
    // One set of ticks serves the changes and the levels, so edges and curves share a time axis.
    const AnalogTicks ticks(times, trace.resolution);
    view.start = ticks.start();
    view.tickSeconds = ticks.tick();
    view.endTick = ticks.last();
    view.resolution = trace.resolution;
    view.changes.begin(trace.initial);
    for (const bus::LineChange& c : trace.changes) {
        // In an analog trace c.sample is an index into the sample arrays and has to be turned into
        // a tick, unlike in fillTicks, where it already is one.
        view.changes.add(ticks.at(static_cast<std::size_t>(c.sample)), c.lines);
    }
    view.levels = thinLevels(ticks, scl, sda);
    view.hasLevels = true;
}

// Changes at whole ticks: logic samples (tick = sample) or VCD ticks.
void fillTicks(korvel_decode_view& view, const bus::LineTrace& trace) {
    view.changes.begin(trace.initial);
    for (const bus::LineChange& c : trace.changes) {
        view.changes.add(c.sample, c.lines);
    }
}

// A capture read whole: the decode is decodeCapture's, the changes those the decoder reads.
void fillCapture(korvel_decode_view& view, const cap::Capture& capture,
                 const cap::LineOptions& options) {
    // Glitch removal works on a trace of changes, so this shorter way is open only when no glitch
    // width is set.
    if (capture.kind == cap::CaptureKind::Logic && !(options.glitchWidth > 0)) {
        // Packed logic is decoded without a trace of changes: scan it the same way.
        LogicChanges changes(view.changes, capture.unitSize, capture.sclBit, capture.sdaBit);
        changes.feed(capture.samples);
        view.logic = true;
        view.rate = capture.sampleRate;
        // Valid only after the feed above, which counts the samples.
        view.endTick = changes.lastTick();
        view.resolution = capture.sampleRate > 0 ? 1.0 / capture.sampleRate : 0.0;
        setResult(view, cap::decodeCapture(capture, options));
        return;
    }
    const bus::LineTrace trace = cap::linesFromCapture(capture, options);
    switch (capture.kind) {
    case cap::CaptureKind::Analog:
        fillAnalog(view, capture.times, capture.scl, capture.sda, trace);
        break;
    case cap::CaptureKind::Logic:
        view.logic = true;
        view.rate = capture.sampleRate;
        // An empty capture must not compute 0 - 1, which would wrap to a huge last tick.
        view.endTick = capture.sampleCount() > 0 ? capture.sampleCount() - 1 : 0;
        view.resolution = trace.resolution;
        fillTicks(view, trace);
        break;
    case cap::CaptureKind::Changes:
        // tickOf divides by this value, so it must not be zero. The start stays at its default of
        // 0.
        view.tickSeconds = capture.tickSeconds > 0 ? capture.tickSeconds : 1.0;
        view.endTick = capture.endTick;
        view.resolution = trace.resolution;
        fillTicks(view, trace);
        break;
    }
    setResult(view, cap::decodeCapture(capture, options));
}

void fillFile(korvel_decode_view& view, const std::string& path, const cap::ReadOptions& read,
              const cap::LineOptions& options) {
    // As decodeFile reads: a sigrok logic session chunk by chunk, into the same decoder.
    const bool sigrok = cap::lower(path).ends_with(".sr");
    // The whole file is read when it is not a sigrok session, when sigrok support is missing, or
    // when glitches are to be removed, which needs the trace that fillCapture builds.
    if (!sigrok || !cap::sigrokSupported() || options.glitchWidth > 0) {
        fillCapture(view, cap::readCapture(path, read), options);
        return;
    }
    // Created with the first piece, because sample size, line bits and rate are known only once
    // the session's layout has been read.
    std::optional<bus::LogicDecoder> decoder;
    std::optional<LogicChanges> changes;
    const cap::Capture layout =
        cap::streamSigrok(path, read, [&](const cap::Capture& c, std::span<const std::uint8_t> s) {
            if (!decoder) {
                decoder.emplace(c.unitSize, c.sclBit, c.sdaBit, c.sampleRate);
                changes.emplace(view.changes, c.unitSize, c.sclBit, c.sdaBit);
            }
            // Decoder and change scan get the same bytes in the same order, so the drawn changes
            // belong to the decoded samples without holding the session in memory.
            decoder->feed(s);
            changes->feed(s);
        });
    // A session that turns out not to be logic is handled as a capture read whole.
    if (layout.kind != cap::CaptureKind::Logic) {
        fillCapture(view, layout, options);
        return;
    }
    // A session that delivered no piece still needs a decoder, so that finish can give a result.
    if (!decoder) {
        decoder.emplace(layout.unitSize, layout.sclBit, layout.sdaBit, layout.sampleRate);
    }
    view.logic = true;
    view.rate = layout.sampleRate;
    view.resolution = layout.sampleRate > 0 ? 1.0 / layout.sampleRate : 0.0;
    view.endTick = changes ? changes->lastTick() : 0;
    setResult(view, decoder->finish());
}

} // namespace

extern "C" {

KORVEL_DECODE_API int korvel_decode_view_file(const char* path,
                                              const korvel_decode_capture_options* capture_options,
                                              const korvel_decode_options* options,
                                              korvel_decode_view** view, char* error,
                                              size_t error_size) {
    // Cleared before any check, so the caller's pointer is null after every failure.
    if (view != nullptr) {
        *view = nullptr;
    }
    if (path == nullptr || view == nullptr) {
        setError(error, error_size, "no path or no place for the view");
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    return guarded(error, error_size, [&] {
        // Owned here until it is complete: an exception while filling frees it, and the caller
        // receives it only on success.
        auto out = std::make_unique<korvel_decode_view>();
        fillFile(*out, path, readOptions(capture_options), lineOptions(options));
        *view = out.release();
        return KORVEL_DECODE_OK;
    });
}

KORVEL_DECODE_API int korvel_decode_view_analog(const double* times, const double* scl,
                                                const double* sda, size_t count,
                                                const korvel_decode_options* options,
                                                korvel_decode_view** view, char* error,
                                                size_t error_size) {
    if (view != nullptr) {
        *view = nullptr;
    }
    // Null arrays are accepted when count is 0.
    if (view == nullptr || (count > 0 && (times == nullptr || scl == nullptr || sda == nullptr))) {
        setError(error, error_size, "missing sample arrays or no place for the view");
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    return guarded(error, error_size, [&] {
        const cap::LineOptions o = lineOptions(options);
        const std::span<const double> t(times, count), c(scl, count), d(sda, count);
        bus::LineTrace trace = bus::linesFromAnalog(t, c, d, o.analog);
        // Glitches are taken out of the trace itself, before it is used twice below, so the drawn
        // changes and the decode agree.
        bus::removeGlitches(trace, o.glitchWidth);
        auto out = std::make_unique<korvel_decode_view>();
        fillAnalog(*out, t, c, d, trace);
        setResult(*out, bus::decode(trace));
        *view = out.release();
        return KORVEL_DECODE_OK;
    });
}

KORVEL_DECODE_API void korvel_decode_view_free(korvel_decode_view* view) {
    delete view;
}

KORVEL_DECODE_API const korvel_decode_result*
korvel_decode_view_result(const korvel_decode_view* view) {
    // Points into the view and must not be freed by itself.
    return view == nullptr ? nullptr : &view->result;
}

KORVEL_DECODE_API int korvel_decode_view_get_info(const korvel_decode_view* view,
                                                  korvel_decode_view_info* info) {
    if (view == nullptr || info == nullptr) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    *info = korvel_decode_view_info{};
    // A logic view without a known rate reports a tick of 0, in place of a division by zero.
    info->tick = view->logic ? (view->rate > 0 ? 1.0 / view->rate : 0.0) : view->tickSeconds;
    info->start_time = view->logic ? 0.0 : view->start;
    info->end_tick = view->endTick;
    info->end_time = view->timeOf(view->endTick);
    info->resolution = view->resolution;
    info->change_count = view->changes.count();
    info->initial_lines = view->changes.initial();
    info->has_levels = view->hasLevels ? 1 : 0;
    // For a view without levels these three are the defaults: 0, 1 and 1. has_levels tells the
    // cases apart.
    info->level_low = view->levels.low;
    info->level_step = view->levels.step;
    info->level_band = view->levels.band;
    return KORVEL_DECODE_OK;
}

KORVEL_DECODE_API const uint8_t* korvel_decode_view_changes(const korvel_decode_view* view,
                                                            size_t* size) {
    if (size != nullptr) {
        *size = 0;
    }
    // Null together with a size of 0 can also mean a capture whose lines never changed, so it is
    // not by itself an error.
    if (view == nullptr || size == nullptr || view->changes.bytes().empty()) {
        return nullptr;
    }
    *size = view->changes.bytes().size();
    return view->changes.bytes().data();
}

KORVEL_DECODE_API const uint8_t* korvel_decode_view_levels(const korvel_decode_view* view,
                                                           unsigned line, size_t* size) {
    if (size != nullptr) {
        *size = 0;
    }
    if (view == nullptr || size == nullptr || line > 1 || !view->hasLevels ||
        view->levels.streams[line].empty()) {
        return nullptr;
    }
    *size = view->levels.streams[line].size();
    return view->levels.streams[line].data();
}

// Measures the timing again over a part of the view by feeding the stored changes to a fresh
// decoder. The caller's array must have room for bus::kTimingParameterCount entries.
KORVEL_DECODE_API int korvel_decode_view_span_timing(const korvel_decode_view* view, double from,
                                                     double to,
                                                     korvel_decode_measurement* measurements) {
    // The negated comparison refuses NaN at either end as well as a reversed range.
    if (view == nullptr || measurements == nullptr || !(from <= to)) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    return guarded(nullptr, 0, [&] {
        // Both ends are rounded to ticks and held within the view, so a range reaching past the
        // capture is cut to it.
        const std::uint64_t first = view->tickOf(from);
        const std::uint64_t last = view->tickOf(to);
        // A pointer, because the starting levels are known only when span calls onStart. That call
        // always comes, and comes first, so the decoder exists for each feed and for finish.
        std::unique_ptr<bus::BusDecoder> decoder;
        view->changes.span(
            first, last,
            [&](std::uint8_t lines) {
                decoder = std::make_unique<bus::BusDecoder>(lines, view->resolution);
            },
            [&](std::uint64_t tick, std::uint8_t lines) {
                decoder->feed(view->timeOf(tick), lines);
            });
        // Finished at the end of the range, not at the last change, so the decoder knows how long
        // the final levels lasted.
        const bus::DecodeResult r = decoder->finish(view->timeOf(last));
        for (std::size_t p = 0; p < bus::kTimingParameterCount; ++p) {
            const bus::Measurement& m = r.timing.measurements[p];
            korvel_decode_measurement& out = measurements[p];
            out = korvel_decode_measurement{};
            out.count = m.count;
            out.min = m.min;
            out.max = m.max;
            out.mean = m.mean;
            out.worst_time = m.worstTime;
            // The limits are filled in even for a parameter that was never measured, whose count
            // is 0.
            for (std::size_t mode = 0; mode < bus::kBusModeCount; ++mode) {
                out.limit[mode] = bus::timingLimit(static_cast<bus::TimingParameter>(p),
                                                   static_cast<bus::BusMode>(mode));
            }
        }
        return KORVEL_DECODE_OK;
    });
}

} // extern "C"
