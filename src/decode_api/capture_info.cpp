#include "decode_api/capture_info.h"

namespace Korvel::DecodeApi {

korvel_decode_capture_info captureInfo(const Capture::Capture& c) {
    korvel_decode_capture_info info{};
    info.sample_count = c.sampleCount();
    info.channel_count = static_cast<unsigned>(c.channelNames.size());
    switch (c.kind) {
    case Capture::CaptureKind::Analog:
        info.kind = KORVEL_DECODE_KIND_ANALOG;
        info.sample_rate = c.format == "sr" ? c.sampleRate : 0.0;
        info.duration = c.times.empty() ? 0.0 : c.times.back() - c.times.front();
        break;
    case Capture::CaptureKind::Logic:
        info.kind = KORVEL_DECODE_KIND_LOGIC;
        info.sample_rate = c.sampleRate;
        info.duration = info.sample_count > 0 && c.sampleRate > 0
                            ? static_cast<double>(info.sample_count - 1) / c.sampleRate
                            : 0.0;
        break;
    case Capture::CaptureKind::Changes:
        info.kind = KORVEL_DECODE_KIND_CHANGES;
        info.sample_rate = c.tickSeconds > 0 ? 1.0 / c.tickSeconds : 0.0;
        info.duration = static_cast<double>(c.endTick) * c.tickSeconds;
        break;
    }
    return info;
}

} // namespace Korvel::DecodeApi
