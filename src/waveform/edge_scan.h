// The sample scans of edge extraction, included once per instruction set: edges.cpp builds
// them for the baseline target and edges_avx2.cpp, compiled with AVX2, for processors that
// have it. KORVEL_SCAN_NAMESPACE keeps the two builds apart.
//
// The samples are turned into threshold bits 64 at a time and the three events into bit masks
// with word operations, so only set bits (events, about one sample in ten) branch; nothing is
// allocated.
#include "waveform/scan_counts.h"
#include "waveform/waveform.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace Korvel::Waveform::KORVEL_SCAN_NAMESPACE {

inline constexpr std::size_t kBlock = 64;
inline constexpr std::size_t kPrefetchAhead = 8 * kBlock;
inline constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// No standard-library templates below: their out-of-line copies from the AVX2 build could be
// picked by the linker for the baseline build too.
inline std::size_t smaller(std::size_t a, std::size_t b) {
    return a < b ? a : b;
}
#if defined(__GNUC__) || defined(__clang__)
inline std::size_t lowestBit(std::uint64_t x) {
    return static_cast<std::size_t>(__builtin_ctzll(x));
}
#else
inline std::size_t lowestBit(std::uint64_t x) {
    return static_cast<std::size_t>(std::countr_zero(x));
}
#endif

// Bit j tells whether sample j of the block is strictly below / strictly above the threshold;
// NaN and exactly 2.4 set neither. Bits at and past the block's length stay clear, so that no
// event can use a sample past the end.
struct LineBits {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};

inline LineBits partialBlock(const double* v, std::size_t count) {
    LineBits bits;
    for (std::size_t j = 0; j < count; ++j) {
        bits.low |= static_cast<std::uint64_t>(v[j] < LOGIC_THRESHOLD) << j;
        bits.high |= static_cast<std::uint64_t>(v[j] > LOGIC_THRESHOLD) << j;
    }
    return bits;
}

inline LineBits fullBlock(const double* v) {
    LineBits bits;
#if defined(__AVX2__)
    // Ordered quiet comparisons: NaN is neither below nor above, as with the plain operators.
    const __m256d threshold = _mm256_set1_pd(LOGIC_THRESHOLD);
    for (std::size_t j = 0; j < kBlock; j += 4) {
        const __m256d x = _mm256_loadu_pd(v + j);
        bits.low |=
            static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(x, threshold, _CMP_LT_OQ)))
            << j;
        bits.high |=
            static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(x, threshold, _CMP_GT_OQ)))
            << j;
    }
#elif defined(__SSE2__) || defined(_M_X64)
    const __m128d threshold = _mm_set1_pd(LOGIC_THRESHOLD);
    for (std::size_t j = 0; j < kBlock; j += 2) {
        const __m128d x = _mm_loadu_pd(v + j);
        bits.low |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmplt_pd(x, threshold))) << j;
        bits.high |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmpgt_pd(x, threshold))) << j;
    }
#else
    bits = partialBlock(v, kBlock);
#endif
    return bits;
}

inline std::size_t blockLength(std::size_t base, std::size_t count) {
    return base >= count ? 0 : smaller(kBlock, count - base);
}

// The block at `base`, or no bits at all past the end.
inline LineBits lineBits(const double* v, std::size_t base, std::size_t count) {
    const std::size_t length = blockLength(base, count);
    if (length == kBlock) {
        return fullBlock(v + base);
    }
    return length == 0 ? LineBits{} : partialBlock(v + base, length);
}

// The levels of sample j + 1 at bit j: the second sample of each pair.
inline std::uint64_t nextOf(std::uint64_t current, std::uint64_t following) {
    return (current >> 1) | (following << (kBlock - 1));
}

ScanCounts scanEvents(const double* sampleTimes, const double* sclSamples, const double* sdaSamples,
                      std::size_t count, double* startTimes, double* stopTimes, double* edgeTimes,
                      double* edgeLevels) {
    ScanCounts n;
    double previous = kMinusInfinity;
    LineBits scl = lineBits(sclSamples, 0, count);
    LineBits sda = lineBits(sdaSamples, 0, count);
    for (std::size_t base = 0; base < count; base += kBlock) {
#if defined(__GNUC__) || defined(__clang__)
        // Times are read only at events, too sparsely for the hardware to stream them; ask
        // for the block a few ahead so that event loads do not wait on memory.
        if (base + kPrefetchAhead + kBlock <= count) {
            for (std::size_t line = 0; line < kBlock; line += 8) {
                __builtin_prefetch(sampleTimes + base + kPrefetchAhead + line);
            }
        }
#endif
        const LineBits sclNext = lineBits(sclSamples, base + kBlock, count);
        const LineBits sdaNext = lineBits(sdaSamples, base + kBlock, count);
        const std::uint64_t sclHigh1 = nextOf(scl.high, sclNext.high);
        const std::uint64_t sclHighBoth = scl.high & sclHigh1;
        std::uint64_t rising = scl.low & sclHigh1;
        std::uint64_t start = sclHighBoth & sda.high & nextOf(sda.low, sdaNext.low);
        std::uint64_t stop = sclHighBoth & sda.low & nextOf(sda.high, sdaNext.high);

        for (; rising != 0; rising &= rising - 1) {
            const std::size_t i = base + lowestBit(rising) + 1;
            const double time = sampleTimes[i];
            edgeTimes[n.edges] = time;
            edgeLevels[n.edges] = sdaSamples[i];
            n.increasing &= previous < time;
            previous = time;
            ++n.edges;
        }
        for (; start != 0; start &= start - 1) {
            startTimes[n.starts++] = sampleTimes[base + lowestBit(start) + 1];
        }
        for (; stop != 0; stop &= stop - 1) {
            stopTimes[n.stops++] = sampleTimes[base + lowestBit(stop) + 1];
        }
        scl = sclNext;
        sda = sdaNext;
    }
    return n;
}

} // namespace Korvel::Waveform::KORVEL_SCAN_NAMESPACE
