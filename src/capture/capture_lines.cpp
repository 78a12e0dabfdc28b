/*
 * Brings a capture of any kind to the bus decoder, either as timed line changes or as packed logic
 * samples. decodeFile streams a sigrok logic session without a glitch filter piece by piece into
 * an incremental decoder; other captures are read whole and go through decodeCapture. That one
 * decodes packed logic directly when no filter is set, and otherwise builds a trace with
 * linesFromCapture, where the filter is applied.
 */
#include "capture/capture_lines.h"
#include "capture/sigrok_session.h"
#include "capture/text_util.h"

namespace Korvel::Capture {

Bus::LineTrace linesFromCapture(const Capture& capture, const LineOptions& options) {
    Bus::LineTrace trace;
    switch (capture.kind) {
    case CaptureKind::Analog:
        trace = Bus::linesFromAnalog(capture.times, capture.scl, capture.sda, options.analog);
        break;
    case CaptureKind::Logic:
        trace = Bus::linesFromLogic(capture.samples, capture.unitSize, capture.sclBit,
                                    capture.sdaBit, capture.sampleRate);
        break;
    // These are changes already, so ticks are only scaled to seconds: with tickSeconds 1e-9, tick
    // 2500 becomes 2.5e-6 and is kept beside it as 2500.
    case CaptureKind::Changes:
        trace.initial = capture.initialLines;
        trace.resolution = capture.tickSeconds;
        trace.changes.reserve(capture.changes.size());
        for (const LevelChange& c : capture.changes) {
            trace.changes.push_back(Bus::LineChange{
                static_cast<double>(c.tick) * capture.tickSeconds, c.tick, c.lines});
        }
        trace.endTime = static_cast<double>(capture.endTick) * capture.tickSeconds;
        break;
    }
    Bus::removeGlitches(trace, options.glitchWidth);
    return trace;
}

Bus::DecodeResult decodeCapture(const Capture& capture, const LineOptions& options) {
    // Written as a negation so that a NaN width counts as no filter, like zero or a negative one.
    if (capture.kind == CaptureKind::Logic && !(options.glitchWidth > 0)) {
        return Bus::decodeLogic(capture.samples, capture.unitSize, capture.sclBit, capture.sdaBit,
                                capture.sampleRate);
    }
    return Bus::decode(linesFromCapture(capture, options));
}

Bus::DecodeResult decodeFile(const std::string& path, const ReadOptions& read,
                             const LineOptions& options, Capture* layout) {
    const bool sigrok = lower(path).ends_with(".sr"); // as readCapture tells the formats
    // Glitches are removed from a finished trace, so a filter rules out streaming.
    if (!sigrok || options.glitchWidth > 0) {
        const Capture capture = readCapture(path, read);
        if (layout != nullptr) {
            *layout = layoutOf(capture);
        }
        return decodeCapture(capture, options);
    }
    const SigrokSession session(openFileSource(path), read);
    if (layout != nullptr) {
        *layout = session.layout;
    }
    if (session.layout.kind != CaptureKind::Logic) {
        return decodeCapture(session.read(read, nullptr), options);
    }
    const Capture& c = session.layout;
    // The decoder needs unit size and channel bits before the first piece. Pieces may end inside a
    // sample, so they must be fed in order, with finish() after the last.
    Bus::LogicDecoder decoder(c.unitSize, c.sclBit, c.sdaBit, c.sampleRate);
    const ChunkSink feed = [&](const Capture&, std::span<const std::uint8_t> piece) {
        decoder.feed(piece);
    };
    session.read(read, &feed);
    return decoder.finish();
}

} // namespace Korvel::Capture
