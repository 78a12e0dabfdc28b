#include "capture_lines.h"
#include "text_util.h"

#include <optional>

namespace korvel::capture {

bus::LineTrace linesFromCapture(const Capture& capture, const LineOptions& options) {
    bus::LineTrace trace;
    switch (capture.kind) {
    case CaptureKind::Analog:
        trace = bus::linesFromAnalog(capture.times, capture.scl, capture.sda, options.analog);
        break;
    case CaptureKind::Logic:
        trace = bus::linesFromLogic(capture.samples, capture.unitSize, capture.sclBit,
                                    capture.sdaBit, capture.sampleRate);
        break;
    case CaptureKind::Changes:
        trace.initial = capture.initialLines;
        trace.resolution = capture.tickSeconds;
        trace.changes.reserve(capture.changes.size());
        for (const LevelChange& c : capture.changes) {
            trace.changes.push_back(bus::LineChange{
                static_cast<double>(c.tick) * capture.tickSeconds, c.tick, c.lines});
        }
        trace.endTime = static_cast<double>(capture.endTick) * capture.tickSeconds;
        break;
    }
    bus::removeGlitches(trace, options.glitchWidth);
    return trace;
}

bus::DecodeResult decodeCapture(const Capture& capture, const LineOptions& options) {
    if (capture.kind == CaptureKind::Logic && !(options.glitchWidth > 0)) {
        return bus::decodeLogic(capture.samples, capture.unitSize, capture.sclBit, capture.sdaBit,
                                capture.sampleRate);
    }
    return bus::decode(linesFromCapture(capture, options));
}

bus::DecodeResult decodeFile(const std::string& path, const ReadOptions& read,
                             const LineOptions& options) {
    const bool sigrok = lower(path).ends_with(".sr"); // as readCapture tells the formats
    if (!sigrok || !sigrokSupported() || options.glitchWidth > 0) {
        return decodeCapture(readCapture(path, read), options);
    }
    std::optional<bus::LogicDecoder> decoder;
    const Capture layout =
        streamSigrok(path, read, [&](const Capture& c, std::span<const std::uint8_t> samples) {
            if (!decoder) {
                decoder.emplace(c.unitSize, c.sclBit, c.sdaBit, c.sampleRate);
            }
            decoder->feed(samples);
        });
    if (layout.kind != CaptureKind::Logic) {
        return decodeCapture(layout, options);
    }
    if (!decoder) {
        decoder.emplace(layout.unitSize, layout.sclBit, layout.sdaBit, layout.sampleRate);
    }
    return decoder->finish();
}

} // namespace korvel::capture
