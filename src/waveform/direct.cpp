#include "waveform/waveform.h"

#include <algorithm>
#include <memory>

namespace Korvel::Waveform {

std::int32_t countLeadingTimes(const double* times, std::int32_t edgeCount) {
    // An entry at or below zero still counts when a positive one follows it, so the scan
    // reads one entry ahead; the edge count bounds it, which keeps it inside the caller's
    // array of sampleCount entries (there are at most sampleCount / 2 edges).
    std::int32_t counted = 0;
    for (std::int32_t i = 0; i < edgeCount; ++i) {
        if (times[i] > 0.0 || times[i + 1] > 0.0) {
            ++counted;
        } else {
            break;
        }
    }
    return counted;
}

std::int32_t getPacketDirect(const double* sampleTimes, const double* sclSamples,
                             const double* sdaSamples, std::int32_t sampleCount, double* edgeTimes,
                             std::int32_t* edgeCount, double* startTimes, std::int32_t* startCount,
                             double* stopTimes, std::int32_t* stopCount, char* packetText,
                             const DirectSteps& steps) {
    if (sampleCount < 0) {
        return 0;
    }
    // Working arrays scale with the edges, not the samples: a pass over SCL alone counts them
    // first. The bits start zeroed, since after two neighbouring dropped edges packet decoding
    // reads one bit past the last one written.
    const std::size_t rising = countRisingEdges(sclSamples, sampleCount);
    const std::size_t capacity = std::max<std::size_t>(rising, 1);
    auto edgeLevels = std::make_unique_for_overwrite<double[]>(capacity);
    const auto edgeBits = std::make_unique<std::int32_t[]>(capacity);

    steps.getEdges(sampleTimes, sclSamples, sdaSamples, sampleCount, startTimes, stopTimes,
                   edgeTimes, edgeLevels.get(), edgeCount);
    const std::int32_t edges = *edgeCount;
    if (edges > 0 && static_cast<std::size_t>(edges) > rising) {
        return 0; // a replaced edge step reported more edges than SCL rises: no room for them
    }
    const std::int32_t starts = countLeadingTimes(startTimes, edges);
    *startCount = starts;
    const std::int32_t stops = countLeadingTimes(stopTimes, edges);
    *stopCount = stops;
    // One window start per STOP, not per edge.
    const auto packetStartTimes =
        std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(stops > 0 ? stops : 1));
    steps.convertYdataToBinary(edgeTimes, startTimes, edgeLevels.get(), edgeCount, starts,
                               LOGIC_THRESHOLD, edgeBits.get());
    // The levels are spent; releasing them before packet decoding takes its own storage keeps
    // the peak (and the fresh pages a call touches) lower.
    edgeLevels.reset();
    return steps.getPackets(startTimes, starts, stopTimes, stops, edgeTimes, edgeBits.get(), edges,
                            packetText, packetStartTimes.get());
}

} // namespace Korvel::Waveform
