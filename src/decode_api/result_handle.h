// The decode result behind the C interface's opaque handle, shared by the sources of
// korvel-decode that hand one out.
#pragma once

#include "bus/bus_decoder.h"
#include "capture/capture.h"

#include <cstdint>
#include <optional>
#include <string>

struct korvel_decode_result {
    Korvel::Bus::DecodeResult result;
    std::string text;
    // What was read, for the results of a file or capture; empty for caller arrays.
    std::optional<Korvel::Capture::Capture> layout;
    // Whether the bus timing was measured; the held entry points always measure it.
    bool timing = true;
    // The results went to a callback: only the counts (below) and the timing are kept.
    bool summaryOnly = false;
    Korvel::Bus::DecodeSummary counts;
    std::uint64_t sampleCount = 0; // 0 when not known
};
