// The hot loop of the block decoder over one-byte samples, included once per instruction set:
// logic_blocks.cpp builds it for the baseline target and logic_blocks_avx2.cpp, compiled with
// AVX2, for processors that have it. KORVEL_BLOCK_NAMESPACE keeps the two builds apart; no
// standard-library template is used below, so neither build's copy can stand in for the other.
//
// A block of 64 samples becomes two masks (SCL high, SDA high); with the same masks moved up by
// one sample they give the rising SCL edges and the START/STOP conditions. A block with neither
// costs the masks alone; one with only rising edges inside a transaction is clocked in here;
// anything else goes to the decoder's general block handler.
#include "bus/logic_block_hooks.h"

#include <cstddef>
#include <cstdint>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace Korvel::Bus::KORVEL_BLOCK_NAMESPACE {

#if defined(__GNUC__) || defined(__clang__)
inline unsigned lowestSet(std::uint64_t x) {
    return static_cast<unsigned>(__builtin_ctzll(x));
}
#else
inline unsigned lowestSet(std::uint64_t x) {
    unsigned n = 0;
    while ((x & 1U) == 0) {
        x >>= 1;
        ++n;
    }
    return n;
}
#endif

struct Masks {
    std::uint64_t scl;
    std::uint64_t sda;
};

// Bit b of each byte is moved to the byte's top bit, where movemask collects it.
inline Masks blockMasks(const std::uint8_t* p, unsigned sclBit, unsigned sdaBit) {
    Masks m{0, 0};
#if defined(__AVX2__)
    const __m128i toTopScl = _mm_cvtsi32_si128(static_cast<int>(7 - sclBit));
    const __m128i toTopSda = _mm_cvtsi32_si128(static_cast<int>(7 - sdaBit));
    for (unsigned at = 0; at < 64; at += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
        const auto scl =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_sll_epi16(v, toTopScl)));
        const auto sda =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_sll_epi16(v, toTopSda)));
        m.scl |= static_cast<std::uint64_t>(scl) << at;
        m.sda |= static_cast<std::uint64_t>(sda) << at;
    }
#elif defined(__SSE2__) || defined(_M_X64)
    const __m128i toTopScl = _mm_cvtsi32_si128(static_cast<int>(7 - sclBit));
    const __m128i toTopSda = _mm_cvtsi32_si128(static_cast<int>(7 - sdaBit));
    for (unsigned at = 0; at < 64; at += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        const auto scl = static_cast<unsigned>(_mm_movemask_epi8(_mm_sll_epi16(v, toTopScl)));
        const auto sda = static_cast<unsigned>(_mm_movemask_epi8(_mm_sll_epi16(v, toTopSda)));
        m.scl |= static_cast<std::uint64_t>(scl) << at;
        m.sda |= static_cast<std::uint64_t>(sda) << at;
    }
#else
    for (unsigned j = 0; j < 64; ++j) {
        m.scl |= static_cast<std::uint64_t>((p[j] >> sclBit) & 1U) << j;
        m.sda |= static_cast<std::uint64_t>((p[j] >> sdaBit) & 1U) << j;
    }
#endif
    return m;
}

// `blocks` whole blocks of one-byte samples from `p`, the first with capture index `first`.
void scanByteBlocks(const std::uint8_t* p, std::size_t blocks, std::uint64_t first, unsigned sclBit,
                    unsigned sdaBit, BlockHooks& hooks) {
    // The run's fields are worked on in locals and written back before every call out, so that
    // no store inside the loop can be taken to change the samples.
    ClockRun& run = hooks.run;
    std::uint64_t sclLast = run.scl ? 1U : 0U;
    std::uint64_t sdaLast = run.sda ? 1U : 0U;
    bool inTransaction = run.inTransaction;
    unsigned bits = run.bitCount;
    unsigned shift = run.shift;
    std::uint64_t byteStart = run.byteStart;
    const auto save = [&] {
        run.bitCount = bits;
        run.shift = shift;
        run.byteStart = byteStart;
    };
    const auto load = [&] {
        inTransaction = run.inTransaction;
        bits = run.bitCount;
        shift = run.shift;
        byteStart = run.byteStart;
    };
    for (std::size_t b = 0; b < blocks; ++b, p += 64, first += 64) {
        const Masks m = blockMasks(p, sclBit, sdaBit);
        const std::uint64_t sclBefore = (m.scl << 1) | sclLast;
        const std::uint64_t sdaBefore = (m.sda << 1) | sdaLast;
        const std::uint64_t rising = ~sclBefore & m.scl;
        const std::uint64_t condition = sclBefore & m.scl & (sdaBefore ^ m.sda);
        sclLast = m.scl >> 63;
        sdaLast = m.sda >> 63;
        if ((rising | condition) == 0) {
            continue;
        }
        if (condition != 0 || !inTransaction) {
            save();
            hooks.generalBlock(rising, condition, m.sda, first);
            load();
            continue;
        }
        // Only clock pulses inside a transaction: the hot loop on a busy bus.
        for (std::uint64_t r = rising; r != 0; r &= r - 1) {
            const unsigned j = lowestSet(r);
            const unsigned level = static_cast<unsigned>(m.sda >> j) & 1U;
            if (bits == 0) {
                byteStart = first + j;
            }
            if (bits < 8) {
                shift = (shift << 1) | level;
                ++bits;
                continue;
            }
            const auto value = static_cast<std::uint8_t>(shift);
            bits = 0;
            shift = 0;
            save();
            hooks.byteDone(value, first + j, level == 0);
        }
    }
    save();
    run.scl = sclLast != 0;
    run.sda = sdaLast != 0;
}

// Every sample of `blocks` whole blocks where SCL or SDA changed, for a decoder that needs them
// all (timing): a block's changes are the bits of its masks against the same masks moved up by
// one sample, visited without a branch per sample.
std::size_t byteBlockChanges(const std::uint8_t* p, std::size_t blocks, std::uint64_t first,
                             unsigned sclBit, unsigned sdaBit, std::uint8_t& lines,
                             std::uint64_t* at, std::uint8_t* levels) {
    std::uint64_t sclLast = lines & 1U;
    std::uint64_t sdaLast = (lines >> 1) & 1U;
    std::size_t n = 0;
    for (std::size_t b = 0; b < blocks; ++b, p += 64, first += 64) {
        const Masks m = blockMasks(p, sclBit, sdaBit);
        const std::uint64_t changed =
            (((m.scl << 1) | sclLast) ^ m.scl) | (((m.sda << 1) | sdaLast) ^ m.sda);
        sclLast = m.scl >> 63;
        sdaLast = m.sda >> 63;
        for (std::uint64_t e = changed; e != 0; e &= e - 1) {
            const unsigned j = lowestSet(e);
            at[n] = first + j;
            levels[n] = static_cast<std::uint8_t>(((m.scl >> j) & 1U) | (((m.sda >> j) & 1U) << 1));
            ++n;
        }
    }
    lines = static_cast<std::uint8_t>(sclLast | (sdaLast << 1));
    return n;
}

} // namespace Korvel::Bus::KORVEL_BLOCK_NAMESPACE
