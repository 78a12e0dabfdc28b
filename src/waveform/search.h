// Searches over ordered times that start from the previous answer: the START, STOP and window
// bounds of a capture move forward, so each search costs a few steps on memory just touched
// instead of a cold binary search over every edge.
#pragma once

#include <algorithm>
#include <cstddef>

namespace Korvel::Waveform {

// The first index at which `before` turns false, for `before` true on a prefix of v[0, n),
// searched outward from `hint`.
template <class Before>
std::size_t searchFrom(const double* v, std::size_t n, std::size_t hint, Before before) {
    if (hint > n) {
        hint = n;
    }
    if (hint > 0 && !before(v[hint - 1])) {
        return static_cast<std::size_t>(std::partition_point(v, v + hint, before) - v);
    }
    std::size_t lo = hint; // every index below lo is before the answer
    std::size_t step = 1;
    while (lo + step <= n && before(v[lo + step - 1])) {
        lo += step;
        step *= 2;
    }
    const std::size_t hi = std::min(lo + step, n);
    return static_cast<std::size_t>(std::partition_point(v + lo, v + hi, before) - v);
}

} // namespace Korvel::Waveform
