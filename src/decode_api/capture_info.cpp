/*
 * Turns a Capture into the plain structs of the C interface: captureInfo derives rate and duration
 * by the kind of capture, and describeSource reports the picked channels, passing each pick's
 * reason through reasonCode. No text is copied for the caller, so a channel name stays valid only
 * while the Capture and its channelNames stay unchanged.
 */
#include "decode_api/capture_info.h"

#include <string>

namespace Korvel::DecodeApi {
namespace {

int reasonCode(Capture::ChoiceReason reason) {
    switch (reason) {
    case Capture::ChoiceReason::None:
        break;
    case Capture::ChoiceReason::ByName:
        return KORVEL_DECODE_CHOSEN_BY_NAME;
    case Capture::ChoiceReason::ByIndex:
        return KORVEL_DECODE_CHOSEN_BY_INDEX;
    case Capture::ChoiceReason::NameForm:
        return KORVEL_DECODE_CHOSEN_NAME_FORM;
    case Capture::ChoiceReason::Guessed:
        return KORVEL_DECODE_CHOSEN_GUESSED;
    }
    return KORVEL_DECODE_CHOSEN_NONE;
}

} // namespace

void describeSource(const Capture::Capture& c, korvel_decode_source& source) {
    // Static because its c_str() is handed out and must outlive this call; a pick without a valid
    // index gets this string, so the name fields are never null.
    static const std::string kNoName;
    const auto name = [&](const Capture::ChannelPick& pick) -> const char* {
        // The sign is tested before the cast, since -1 as a size_t would be a huge index.
        return pick.index >= 0 && static_cast<std::size_t>(pick.index) < c.channelNames.size()
                   ? c.channelNames[static_cast<std::size_t>(pick.index)].c_str()
                   : kNoName.c_str();
    };
    source = korvel_decode_source{};
    source.format = c.format == "sr" ? "sr" : c.format == "vcd" ? "vcd" : "csv";
    source.scl_index = c.sclPick.index;
    source.scl_reason = reasonCode(c.sclPick.reason);
    source.scl_name = name(c.sclPick);
    source.sda_index = c.sdaPick.index;
    source.sda_reason = reasonCode(c.sdaPick.reason);
    source.sda_name = name(c.sdaPick);
    source.time_index = c.timePick.index;
    source.time_reason = reasonCode(c.timePick.reason);
    source.time_name = name(c.timePick);
    source.times_in_samples = c.timesInSamples ? 1 : 0;
    source.channel_count = static_cast<unsigned>(c.channelNames.size());
}

korvel_decode_capture_info captureInfo(const Capture::Capture& c) {
    korvel_decode_capture_info info{};
    info.sample_count = c.sampleCount();
    info.channel_count = static_cast<unsigned>(c.channelNames.size());
    switch (c.kind) {
    case Capture::CaptureKind::Analog:
        info.kind = KORVEL_DECODE_KIND_ANALOG;
        info.sample_rate = c.format == "sr" && !c.timesInSamples ? c.sampleRate : 0.0;
        info.duration = c.times.empty() ? 0.0 : c.times.back() - c.times.front();
        break;
    case Capture::CaptureKind::Logic:
        info.kind = KORVEL_DECODE_KIND_LOGIC;
        // A session without a sample rate counts in samples: no rate to report.
        info.sample_rate = c.timesInSamples ? 0.0 : c.sampleRate;
        // n samples span n - 1 intervals: 1001 samples at 1000 Hz last 1.0 s. The count test also
        // keeps the unsigned subtraction from wrapping when there are no samples.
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
