// Packed logic arrives in pieces of any length (inflated chunks, reads): the scanners want
// whole samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Korvel::Bus {

// Hands `scan(samples, count)` the whole samples of `bytes`. A sample split between two pieces
// waits in `partial` and is joined with the start of the next piece first.
template <class Scan>
void feedWholeSamples(std::span<const std::uint8_t> bytes, std::size_t unitSize,
                      std::vector<std::uint8_t>& partial, Scan&& scan) {
    if (!partial.empty()) {
        const std::size_t take = std::min(bytes.size(), unitSize - partial.size());
        partial.insert(partial.end(), bytes.begin(),
                       bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        if (partial.size() < unitSize) {
            return;
        }
        const std::vector<std::uint8_t> sample = std::move(partial);
        partial.clear();
        scan(sample.data(), std::size_t{1});
    }
    const std::size_t whole = bytes.size() / unitSize;
    scan(bytes.data(), whole);
    partial.assign(bytes.begin() + static_cast<std::ptrdiff_t>(whole * unitSize), bytes.end());
}

} // namespace Korvel::Bus
