#include "waveform/waveform.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

namespace Korvel::Waveform {
namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

} // namespace

std::int32_t countLeadingTimes(const double* times, std::int32_t edgeCount) {
    return countLeadingTimes(times, edgeCount, static_cast<std::size_t>(-1));
}

std::int32_t countLeadingTimes(const double* times, std::int32_t edgeCount, std::size_t readable) {
    // An entry at or below zero still counts when a positive one follows it, so the scan
    // reads one entry ahead; the edge count bounds it, which keeps it inside the caller's
    // array of sampleCount entries (there are at most sampleCount / 2 edges). Entries from
    // `readable` on are taken as the zeros the caller put there.
    const auto at = [&](std::int32_t i) {
        return static_cast<std::size_t>(i) < readable ? times[i] : 0.0;
    };
    std::int32_t counted = 0;
    for (std::int32_t i = 0; i < edgeCount; ++i) {
        if (at(i) > 0.0 || at(i + 1) > 0.0) {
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
    // The SDA level of each edge needs a place before the edge step runs, and the number of
    // edges is known only after it. The caller's STOP array has sampleCount entries, zero on
    // entry, of which STOPs take at most sampleCount / 2 from the front (each takes two
    // samples); its back half, from ceil(sampleCount / 2), has room for the at most
    // sampleCount / 2 edges. The levels stay there until the bits are made and are zeroed
    // again before packet decoding, so the caller finds the array as the chain leaves it, and
    // no pass over the samples is spent on sizing a working array.
    const auto n = static_cast<std::size_t>(sampleCount);
    const std::size_t room = n / 2;
    const std::size_t levelsAt = n - room;
    double small[2] = {0.0, 0.0};
    const bool inStops = n >= 4;
    double* edgeLevels = inStops ? stopTimes + levelsAt : small;
    // Zeroes what the levels took on every way out, a failed step or a storage failure of a
    // later one included; when the edge step failed, how many it wrote is unknown.
    struct LevelsInStops {
        double* levels;
        std::size_t used;
        ~LevelsInStops() { std::fill(levels, levels + used, 0.0); }
    } cleared{edgeLevels, inStops ? room : 0};

    const std::int32_t found =
        steps.getEdges(sampleTimes, sclSamples, sdaSamples, sampleCount, startTimes, stopTimes,
                       edgeTimes, edgeLevels, edgeCount);
    const std::int32_t edges = *edgeCount;
    if (edges > 0 && static_cast<std::size_t>(edges) > std::max<std::size_t>(room, 1)) {
        return 0; // a replaced edge step reported more edges than the samples can hold
    }
    const auto edgesFound = static_cast<std::size_t>(edges > 0 ? edges : 0);
    if (inStops && found == 1) {
        cleared.used = edgesFound;
    }
    const std::int32_t starts = countLeadingTimes(startTimes, edges);
    *startCount = starts;
    const std::int32_t stops = countLeadingTimes(stopTimes, edges, inStops ? levelsAt : n);
    *stopCount = stops;
    // The bits start zeroed, since after two neighbouring dropped edges packet decoding reads
    // one bit past the last one written; calloc gives large blocks as fresh zero pages, not
    // zeroed by a pass of its own.
    const std::unique_ptr<std::int32_t, FreeDeleter> edgeBits(static_cast<std::int32_t*>(
        std::calloc(std::max<std::size_t>(edgesFound, 1), sizeof(std::int32_t))));
    if (!edgeBits) {
        throw std::bad_alloc();
    }
    steps.convertYdataToBinary(edgeTimes, startTimes, edgeLevels, edgeCount, starts,
                               LOGIC_THRESHOLD, edgeBits.get());
    std::fill(edgeLevels, edgeLevels + cleared.used, 0.0);
    cleared.used = 0;
    // One window start per STOP, not per edge.
    const auto packetStartTimes =
        std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(stops > 0 ? stops : 1));
    return steps.getPackets(startTimes, starts, stopTimes, stops, edgeTimes, edgeBits.get(), edges,
                            packetText, packetStartTimes.get());
}

} // namespace Korvel::Waveform
