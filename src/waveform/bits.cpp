#include "waveform/keys.h"
#include "waveform/search.h"
#include "waveform/waveform.h"

#include <algorithm>
#include <vector>

namespace Korvel::Waveform {
namespace {

// One bit per edge: an eighth of the memory of a flag array, for edges that are rarely set.
class EdgeFlags {
public:
    explicit EdgeFlags(std::size_t count) : words_((count + 63) / 64, 0) {}
    bool test(std::size_t k) const { return ((words_[k / 64] >> (k % 64)) & 1u) != 0; }
    void set(std::size_t k) { words_[k / 64] |= std::uint64_t{1} << (k % 64); }

private:
    std::vector<std::uint64_t> words_;
};

// Non-decreasing times from -1.0 up (no NaN): a marked entry (-1.0) can never sit to the right
// of a START that lies above an unmarked one, so the only edge a START can drop is the one a
// binary search finds. Strictly increasing: every time is also its own key.
struct EdgeOrder {
    bool ordered = true;
    bool strict = true;
};

EdgeOrder orderOf(const double* edgeTimes, std::size_t count) {
    EdgeOrder order;
    if (!(edgeTimes[0] >= DROPPED_EDGE_MARK)) {
        return {false, false};
    }
    for (std::size_t k = 1; k < count; ++k) {
        if (!(edgeTimes[k - 1] <= edgeTimes[k])) {
            return {false, false};
        }
        order.strict &= edgeTimes[k - 1] < edgeTimes[k];
    }
    return order;
}

} // namespace

std::int32_t convertYdataToBinary(double* edgeTimes, const double* startTimes,
                                  const double* edgeLevels, const std::int32_t* edgeCount,
                                  std::int32_t startCount, double threshold,
                                  std::int32_t* edgeBits) {
    const std::int32_t n = *edgeCount;
    if (n <= 0) {
        return 1;
    }
    const auto count = static_cast<std::size_t>(n);
    const std::size_t starts = startCount > 0 ? static_cast<std::size_t>(startCount) : 0;
    const EdgeOrder order = orderOf(edgeTimes, count);
    EdgeFlags dropped(count);
    // Edges that share a time share one level, and dropping either removes it.
    std::vector<std::size_t> last;
    if (!order.strict) {
        last = lastOfEachKey(edgeTimes, count);
    }
    std::vector<unsigned char> removed(order.strict ? 0 : count, 0);

    if (order.ordered) {
        std::size_t above = 0;
        for (std::size_t j = 0; j < starts && count > 1; ++j) {
            const double s = startTimes[j];
            if (s != s) {
                continue;
            }
            above = searchFrom(edgeTimes, count, above, [s](double t) { return t < s; });
            if (above == 0 || above == count) {
                continue;
            }
            const std::size_t k = above - 1;
            // A dropped right neighbour reads -1.0, which no START above edge k can undercut.
            if (s < edgeTimes[above] && !dropped.test(k) && !dropped.test(above)) {
                dropped.set(k);
            }
        }
        if (order.strict) {
            // Each time its own key: the marks and the bits in one pass.
            std::size_t bit = 0;
            for (std::size_t k = 0; k < count; ++k) {
                if (dropped.test(k)) {
                    edgeTimes[k] = DROPPED_EDGE_MARK;
                } else {
                    edgeBits[bit++] = edgeLevels[k] > threshold ? 1 : 0;
                }
            }
            return 1;
        }
        for (std::size_t k = 0; k < count; ++k) {
            if (dropped.test(k)) {
                edgeTimes[k] = DROPPED_EDGE_MARK;
                removed[last[k]] = 1;
            }
        }
    } else {
        // Unordered or very negative times: every START compares against the array as marked
        // so far.
        for (std::size_t j = 0; j < starts && count > 1; ++j) {
            const double s = startTimes[j];
            for (std::size_t k = 0; k + 1 < count; ++k) {
                if (edgeTimes[k] < s && s < edgeTimes[k + 1] && !dropped.test(k)) {
                    dropped.set(k);
                    removed[last[k]] = 1;
                    edgeTimes[k] = DROPPED_EDGE_MARK;
                }
            }
        }
    }

    std::size_t bit = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (dropped.test(k)) {
            continue;
        }
        double level = edgeLevels[k];
        if (!order.strict) {
            level = removed[last[k]] != 0 ? 0.0 : edgeLevels[last[k]];
        }
        edgeBits[bit++] = level > threshold ? 1 : 0;
    }
    return 1;
}

char* convertBinaryToHex(const std::int32_t* bits, std::int32_t count) {
    const std::size_t digits = count > 0 ? static_cast<std::size_t>(count) / 4 : 0;
    char* text = new char[digits];
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t g = 0; g < digits; ++g) {
        const std::int32_t* b = bits + 4 * g;
        const unsigned value = (b[0] != 0 ? 8u : 0u) | (b[1] != 0 ? 4u : 0u) |
                               (b[2] != 0 ? 2u : 0u) | (b[3] != 0 ? 1u : 0u);
        text[g] = kDigits[value];
    }
    return text;
}

} // namespace Korvel::Waveform
