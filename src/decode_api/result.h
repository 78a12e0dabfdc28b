// The decode library's result handle, shared by its held and its streamed entry points.
#pragma once

#include "bus/bus_decoder.h"

#include <cstdint>
#include <string>

struct korvel_decode_result {
    Korvel::Bus::DecodeResult result;
    std::string text;
    // Whether the bus timing was measured; the held entry points always measure it.
    bool timing = true;
    // The results went to a callback: only the counts (below) and the timing are kept.
    bool summaryOnly = false;
    Korvel::Bus::DecodeSummary counts;
    std::uint64_t sampleCount = 0; // 0 when not known
};
