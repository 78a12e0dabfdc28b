// The kept edge list of packet decoding and clock stretching, cut into one window per STOP.
//
// A window holds the kept times t with windowStart < t < stop, in list order. When the
// entries at or above zero are non-decreasing (every real capture), a window that starts at or
// above zero is one run of them, found by two binary searches. Entries below zero (-1.0 marks
// taken after another mark, pre-trigger times) can only fall into windows that start below
// zero; those windows, and lists that are not ordered, are collected by a plain scan.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "waveform/search.h"

namespace Korvel::Waveform {

class EdgeWindows {
public:
    explicit EdgeWindows(std::span<const double> list) : list_(list) {
        // One pass: entries below zero aside, is the rest non-decreasing, and strictly so?
        double previous = 0.0;
        bool any = false;
        for (const double x : list) {
            if (x < 0.0) {
                hasLow_ = true;
                continue;
            }
            if (x != x) {
                mainSorted_ = false;
                mainStrict_ = false;
            } else if (any) {
                mainSorted_ &= !(x < previous);
                mainStrict_ &= previous < x;
            }
            previous = x;
            any = true;
        }
        if (hasLow_) {
            for (std::size_t k = 0; k < list.size(); ++k) {
                if (!(list[k] < 0.0)) {
                    mainTimes_.push_back(list[k]);
                    mainAt_.push_back(k);
                }
            }
        }
    }

    bool hasLow() const { return hasLow_; }
    // Every entry at or above zero is its own key.
    bool mainStrict() const { return mainStrict_; }
    // List index of each entry of the main run (entries not below zero), when hasLow().
    const std::vector<std::size_t>& mainAt() const { return mainAt_; }
    std::span<const double> mainTimes() const {
        return hasLow_ ? std::span<const double>(mainTimes_) : list_;
    }

    // Either sets [lo, hi) over the main run and returns true, or fills `picked` with list
    // indices and returns false.
    bool find(double windowStart, double stop, std::size_t& lo, std::size_t& hi,
              std::vector<std::size_t>& picked) {
        if (mainSorted_ && (!hasLow_ || !(windowStart < 0.0))) {
            const std::span<const double> main = mainTimes();
            // A NaN bound leaves the run empty, as the strict tests would.
            lo = loHint_ = searchFrom(main.data(), main.size(), loHint_,
                                      [windowStart](double t) { return !(windowStart < t); });
            hi = hiHint_ = searchFrom(main.data(), main.size(), hiHint_,
                                      [stop](double t) { return t < stop; });
            if (hi < lo) {
                hi = lo;
            }
            return true;
        }
        picked.clear();
        for (std::size_t k = 0; k < list_.size(); ++k) {
            if (windowStart < list_[k] && list_[k] < stop) {
                picked.push_back(k);
            }
        }
        return false;
    }

private:
    std::span<const double> list_;
    std::vector<double> mainTimes_;
    std::vector<std::size_t> mainAt_;
    std::size_t loHint_ = 0;
    std::size_t hiHint_ = 0;
    bool hasLow_ = false;
    bool mainSorted_ = true;
    bool mainStrict_ = true;
};

// The next window start: the first of the first startCount START times, in array order, that
// lies strictly after the STOP. Non-decreasing STARTs (no NaN) allow a binary search.
class StartSearch {
public:
    StartSearch(const double* startTimes, std::int32_t startCount)
        : times_(startTimes), count_(startCount > 0 ? static_cast<std::size_t>(startCount) : 0) {
        for (std::size_t j = 0; j < count_; ++j) {
            if (times_[j] != times_[j] || (j > 0 && times_[j] < times_[j - 1])) {
                sorted_ = false;
                break;
            }
        }
    }

    // Leaves `windowStart` unchanged when no START lies after `stop`.
    void advance(double stop, double& windowStart) const {
        if (sorted_) {
            const double* found = std::upper_bound(times_, times_ + count_, stop);
            if (found != times_ + count_) {
                windowStart = *found;
            }
            return;
        }
        for (std::size_t j = 0; j < count_; ++j) {
            if (times_[j] > stop) {
                windowStart = times_[j];
                return;
            }
        }
    }

private:
    const double* times_;
    std::size_t count_;
    bool sorted_ = true;
};

} // namespace Korvel::Waveform
