#include "capture/capture_lines.h"
#include "capture/text_util.h"

#include <optional>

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
    if (capture.kind == CaptureKind::Logic && !(options.glitchWidth > 0)) {
        return Bus::decodeLogic(capture.samples, capture.unitSize, capture.sclBit, capture.sdaBit,
                                capture.sampleRate);
    }
    return Bus::decode(linesFromCapture(capture, options));
}

Bus::DecodeResult decodeFile(const std::string& path, const ReadOptions& read,
                             const LineOptions& options) {
    const bool sigrok = lower(path).ends_with(".sr"); // as readCapture tells the formats
    if (!sigrok || !sigrokSupported() || options.glitchWidth > 0) {
        return decodeCapture(readCapture(path, read), options);
    }
    std::optional<Bus::LogicDecoder> decoder;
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

} // namespace Korvel::Capture
