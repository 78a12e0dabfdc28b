#include "waveform/keys.h"
#include "waveform/waveform.h"

#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KORVEL_WAVEFORM_SSE2 1
#endif

namespace Korvel::Waveform {
namespace {

constexpr std::size_t kBlock = 64;

// Bit j tells whether sample j of the block is strictly below / strictly above the threshold;
// NaN and exactly 2.4 set neither. Bits at and past `count` stay clear, so that no event can
// use a sample past the end.
struct LineBits {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};

inline LineBits lineBits(const double* v, std::size_t count) {
    LineBits bits;
#if defined(KORVEL_WAVEFORM_SSE2)
    if (count == kBlock) {
        const __m128d threshold = _mm_set1_pd(LOGIC_THRESHOLD);
        for (std::size_t j = 0; j < kBlock; j += 2) {
            const __m128d x = _mm_loadu_pd(v + j);
            bits.low |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmplt_pd(x, threshold)))
                        << j;
            bits.high |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmpgt_pd(x, threshold)))
                         << j;
        }
        return bits;
    }
#endif
    for (std::size_t j = 0; j < count; ++j) {
        bits.low |= static_cast<std::uint64_t>(v[j] < LOGIC_THRESHOLD) << j;
        bits.high |= static_cast<std::uint64_t>(v[j] > LOGIC_THRESHOLD) << j;
    }
    return bits;
}

// The levels of sample j + 1 at bit j: the second sample of each pair.
inline std::uint64_t nextOf(std::uint64_t current, std::uint64_t following) {
    return (current >> 1) | (following << (kBlock - 1));
}

inline std::size_t blockLength(std::size_t base, std::size_t count) {
    return base >= count ? 0 : std::min(kBlock, count - base);
}

} // namespace

std::size_t countRisingEdges(const double* sclSamples, std::int32_t sampleCount) {
    if (sampleCount <= 1) {
        return 0;
    }
    const auto count = static_cast<std::size_t>(sampleCount);
    std::size_t edges = 0;
    LineBits scl = lineBits(sclSamples, blockLength(0, count));
    for (std::size_t base = 0; base < count; base += kBlock) {
        const std::size_t nextBase = base + kBlock;
        const LineBits sclNext =
            lineBits(sclSamples + (nextBase < count ? nextBase : 0), blockLength(nextBase, count));
        edges += static_cast<std::size_t>(std::popcount(scl.low & nextOf(scl.high, sclNext.high)));
        scl = sclNext;
    }
    return edges;
}

std::int32_t getEdges(const double* sampleTimes, const double* sclSamples, const double* sdaSamples,
                      std::int32_t sampleCount, double* startTimes, double* stopTimes,
                      double* edgeTimes, double* edgeLevels, std::int32_t* edgeCount) {
    if (sampleCount <= 1) {
        *edgeCount = 0;
        return 1;
    }
    const auto count = static_cast<std::size_t>(sampleCount);

    // The samples are turned into threshold bits 64 at a time and the three events into bit
    // masks with word operations; only set bits (events, about one sample in ten) branch.
    // Nothing is allocated, and edges go straight into the caller's arrays.
    std::size_t edges = 0;
    std::size_t starts = 0;
    std::size_t stops = 0;
    bool increasing = true;
    double previous = -std::numeric_limits<double>::infinity();

    LineBits scl = lineBits(sclSamples, blockLength(0, count));
    LineBits sda = lineBits(sdaSamples, blockLength(0, count));
    for (std::size_t base = 0; base < count; base += kBlock) {
        const std::size_t nextBase = base + kBlock;
        const std::size_t nextLength = blockLength(nextBase, count);
        const std::size_t nextAt = nextLength != 0 ? nextBase : 0;
        const LineBits sclNext = lineBits(sclSamples + nextAt, nextLength);
        const LineBits sdaNext = lineBits(sdaSamples + nextAt, nextLength);

        const std::uint64_t sclHigh1 = nextOf(scl.high, sclNext.high);
        const std::uint64_t sdaLow1 = nextOf(sda.low, sdaNext.low);
        const std::uint64_t sdaHigh1 = nextOf(sda.high, sdaNext.high);
        const std::uint64_t sclHighBoth = scl.high & sclHigh1;
        std::uint64_t rising = scl.low & sclHigh1;
        std::uint64_t start = sclHighBoth & sda.high & sdaLow1;
        std::uint64_t stop = sclHighBoth & sda.low & sdaHigh1;

        for (; rising != 0; rising &= rising - 1) {
            const std::size_t i = base + static_cast<std::size_t>(std::countr_zero(rising)) + 1;
            const double time = sampleTimes[i];
            edgeTimes[edges] = time;
            edgeLevels[edges] = sdaSamples[i];
            increasing &= previous < time;
            previous = time;
            ++edges;
        }
        for (; start != 0; start &= start - 1) {
            startTimes[starts++] =
                sampleTimes[base + static_cast<std::size_t>(std::countr_zero(start)) + 1];
        }
        for (; stop != 0; stop &= stop - 1) {
            stopTimes[stops++] =
                sampleTimes[base + static_cast<std::size_t>(std::countr_zero(stop)) + 1];
        }
        scl = sclNext;
        sda = sdaNext;
    }

    // Edges that share a time all carry the level recorded last for it. Only captures with
    // repeated or unordered times get here.
    if (!increasing && edges > 1) {
        const std::vector<std::size_t> last = lastOfEachKey(edgeTimes, edges);
        for (std::size_t k = 0; k < edges; ++k) {
            edgeLevels[k] = edgeLevels[last[k]];
        }
    }
    *edgeCount = static_cast<std::int32_t>(edges);
    return 1;
}

} // namespace Korvel::Waveform
