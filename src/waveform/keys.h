// Time keys of the working data. Times that the analysis treats as one key: -0.0 and 0.0, and
// every NaN (one key that sorts after all numbers), so that NaN input cannot break ordering.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace Korvel::Waveform {

// Monotone in the key order above, so plain integer comparison sorts and groups times.
inline std::uint64_t orderedKey(double x) {
    constexpr std::uint64_t sign = 0x8000000000000000ull;
    if (x != x) {
        return ~std::uint64_t{0};
    }
    if (x == 0.0) {
        x = 0.0;
    }
    const auto bits = std::bit_cast<std::uint64_t>(x);
    return (bits & sign) != 0 ? ~bits : (bits | sign);
}

// For each entry, the index of the last entry with the same key: the one whose value a map
// keyed by time would hold. The result doubles as a group id.
inline std::vector<std::size_t> lastOfEachKey(const double* times, std::size_t count) {
    std::vector<std::pair<std::uint64_t, std::size_t>> order(count);
    for (std::size_t k = 0; k < count; ++k) {
        order[k] = {orderedKey(times[k]), k};
    }
    std::sort(order.begin(), order.end());
    std::vector<std::size_t> last(count);
    for (std::size_t run = 0; run < count;) {
        std::size_t end = run + 1;
        while (end < count && order[end].first == order[run].first) {
            ++end;
        }
        const std::size_t leader = order[end - 1].second;
        for (std::size_t j = run; j < end; ++j) {
            last[order[j].second] = leader;
        }
        run = end;
    }
    return last;
}

} // namespace Korvel::Waveform
