#include "waveform/keys.h"
#include "waveform/scan_counts.h"
#include "waveform/waveform.h"

#define KORVEL_SCAN_NAMESPACE baseline
#include "waveform/edge_scan.h"

namespace Korvel::Waveform {

#if defined(KORVEL_WAVEFORM_AVX2)
namespace avx2 {
ScanCounts scanEvents(const double* sampleTimes, const double* sclSamples, const double* sdaSamples,
                      std::size_t count, double* startTimes, double* stopTimes, double* edgeTimes,
                      double* edgeLevels);
} // namespace avx2
#endif

namespace {

// Asked per call: the library keeps no global state.
bool haveAvx2() {
#if defined(KORVEL_WAVEFORM_AVX2)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

} // namespace

std::int32_t getEdges(const double* sampleTimes, const double* sclSamples, const double* sdaSamples,
                      std::int32_t sampleCount, double* startTimes, double* stopTimes,
                      double* edgeTimes, double* edgeLevels, std::int32_t* edgeCount) {
    if (sampleCount <= 1) {
        *edgeCount = 0;
        return 1;
    }
    const auto count = static_cast<std::size_t>(sampleCount);
    // Edges, STARTs and STOPs go straight into the caller's arrays.
    const ScanCounts found =
        haveAvx2()
#if defined(KORVEL_WAVEFORM_AVX2)
            ? avx2::scanEvents(sampleTimes, sclSamples, sdaSamples, count, startTimes, stopTimes,
                               edgeTimes, edgeLevels)
#else
            ? ScanCounts{}
#endif
            : baseline::scanEvents(sampleTimes, sclSamples, sdaSamples, count, startTimes,
                                   stopTimes, edgeTimes, edgeLevels);

    // Edges that share a time all carry the level recorded last for it. Only captures with
    // repeated or unordered times get here.
    if (!found.increasing && found.edges > 1) {
        const std::vector<std::size_t> last = lastOfEachKey(edgeTimes, found.edges);
        for (std::size_t k = 0; k < found.edges; ++k) {
            edgeLevels[k] = edgeLevels[last[k]];
        }
    }
    *edgeCount = static_cast<std::int32_t>(found.edges);
    return 1;
}

} // namespace Korvel::Waveform
