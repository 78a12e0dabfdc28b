// Shared pieces of the capture-reader harnesses: running a reader so that only its own
// refusal (a CaptureError) is an expected way out, and comparing two reads of one input,
// which must agree exactly. Any difference or other exception aborts, which the fuzzer
// reports as a crash.
#pragma once

#include "capture/capture.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace fuzz {

[[noreturn]] inline void differ(const char* what) {
    std::fprintf(stderr, "the two reads differ: %s\n", what);
    std::abort();
}

inline void expect(bool same, const char* what) {
    if (!same) {
        differ(what);
    }
}

// A read's outcome: the capture, or the refusal's message.
struct Outcome {
    std::optional<Korvel::Capture::Capture> capture;
    std::string refusal;
};

template <class Read> Outcome attempt(Read&& read) {
    Outcome o;
    try {
        o.capture = read();
    } catch (const Korvel::Capture::CaptureError& e) {
        o.refusal = e.what();
        if (o.refusal.empty() || o.refusal.find('\n') != std::string::npos) {
            differ("a refusal must be one line");
        }
    }
    return o;
}

inline bool sameValues(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) {
            return false;
        }
    }
    return true;
}

inline bool samePick(const Korvel::Capture::ChannelPick& a, const Korvel::Capture::ChannelPick& b) {
    return a.index == b.index && a.reason == b.reason;
}

// Everything a reader produces, compared field by field.
inline void expectSame(const Outcome& a, const Outcome& b) {
    expect(a.capture.has_value() == b.capture.has_value(), "one read refused, the other not");
    if (!a.capture) {
        expect(a.refusal == b.refusal, "refused with different messages");
        return;
    }
    const Korvel::Capture::Capture& x = *a.capture;
    const Korvel::Capture::Capture& y = *b.capture;
    expect(x.kind == y.kind && x.format == y.format, "kind");
    expect(sameValues(x.times, y.times) && sameValues(x.scl, y.scl) && sameValues(x.sda, y.sda),
           "analog samples");
    expect(x.samples == y.samples && x.unitSize == y.unitSize && x.sclBit == y.sclBit &&
               x.sdaBit == y.sdaBit,
           "logic samples");
    expect(x.sampleRate == y.sampleRate && x.timesInSamples == y.timesInSamples, "rate");
    expect(x.tickSeconds == y.tickSeconds && x.initialLines == y.initialLines &&
               x.endTick == y.endTick && x.changes.size() == y.changes.size(),
           "changes");
    for (std::size_t i = 0; i < x.changes.size(); ++i) {
        expect(x.changes[i].tick == y.changes[i].tick && x.changes[i].lines == y.changes[i].lines,
               "a change");
    }
    expect(x.channelNames == y.channelNames, "channel names");
    expect(samePick(x.sclPick, y.sclPick) && samePick(x.sdaPick, y.sdaPick) &&
               samePick(x.timePick, y.timePick),
           "channel choice");
}

} // namespace fuzz
