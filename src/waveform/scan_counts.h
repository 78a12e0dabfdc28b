// What one sample scan of edge extraction found.
#pragma once

#include <cstddef>

namespace Korvel::Waveform {

struct ScanCounts {
    std::size_t edges = 0;
    std::size_t starts = 0;
    std::size_t stops = 0;
    bool increasing = true; // edge times strictly increasing, so each is its own key
};

} // namespace Korvel::Waveform
